// Memory blocks: calloc-backed, listed in one table of the layer.
//
// A handle is (generation << 32) | (slot + 1): never 0, and a handle whose
// block was freed names nothing even after its slot is used again, so a
// stale or doubled GlobalFree is refused instead of freeing someone else's
// block. The table keeps every live block's address, so a process that ends
// while blocks are still live leaves them reachable, not lost.
//
// Rings are kept: a block whose written prefix its owner reported
// (GlobalReportWritten) is not given back to the C library at GlobalFree but
// kept, up to kKeptBlockLimit of them, and handed out again by a GlobalAlloc
// of the same size with only that prefix cleared. A connection's 256 KiB
// receive ring would otherwise cost an mmap and an munmap per connection.
// Kept blocks are not live (LiveBlockCountForTest) but stay reachable from
// this file's table. The sanitizer build keeps nothing, so that the address
// checker sees every use after free.
#include "platform/memory.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {
namespace {

constexpr std::size_t kNotReported = static_cast<std::size_t>(-1);

struct Block {
  void* address = nullptr;  // nullptr: the slot is free
  std::uint32_t generation = 0;
  int lockCount = 0;
  std::size_t size = 0;
  std::size_t written = kNotReported;  // the prefix ever written, once reported
};

#if defined(__SANITIZE_ADDRESS__)
#define TAVRIN_KEEP_FREED_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRIN_KEEP_FREED_BLOCKS 0
#endif
#endif
#ifndef TAVRIN_KEEP_FREED_BLOCKS
#define TAVRIN_KEEP_FREED_BLOCKS 1
#endif

// Enough for every ring of a burst of closing connections to be taken again
// by the next ones; each kept block holds only the pages its prefix touched.
constexpr std::size_t kKeptBlockLimit = TAVRIN_KEEP_FREED_BLOCKS ? 64 : 0;

struct KeptBlock {
  void* address;
  std::size_t size;
  std::size_t written;
};
// A plain global array: the leak checker scans it, so kept blocks stay
// reachable at exit.
KeptBlock keptBlocks[kKeptBlockLimit > 0 ? kKeptBlockLimit : 1];
std::size_t keptCount = 0;

// Grows with the number of live records (three blocks a connection), never
// per line or per read. The tables are made once and never destroyed: a
// table torn down by the static destructors at exit would leave the blocks
// still live unreachable just when the leak checker looks.
std::vector<Block>& Blocks() {
  static std::vector<Block>* blocks = new std::vector<Block>;
  return *blocks;
}
std::vector<std::size_t>& FreeSlots() {
  static std::vector<std::size_t>* slots = new std::vector<std::size_t>;
  return *slots;
}
std::size_t liveBlocks = 0;

// Blocks this large (a connection's receive ring) come straight from the
// system as fresh zeroed pages, so calloc need not clear them and a page no
// one touches takes no memory. The C library would otherwise raise its
// threshold after the first such block is freed and serve the next ones from
// its heap, cleared byte by byte: half a megabyte per connection, and every
// held connection's ring resident.
constexpr int kFreshPagesThreshold = 64 * 1024;

void KeepLargeBlocksMapped() {
  static const bool done = (::mallopt(M_MMAP_THRESHOLD, kFreshPagesThreshold), true);
  (void)done;
}

int allocationsBeforeFailure = 0;
int allocationsToFail = 0;

bool TakeTestFailure() {
  if (allocationsToFail <= 0) return false;
  if (allocationsBeforeFailure > 0) {
    --allocationsBeforeFailure;
    return false;
  }
  --allocationsToFail;
  return true;
}

// A kept block of exactly `bytes`, cleared as far as it was written, or
// nullptr. The most recently kept one first: its pages are the warmest.
void* TakeKeptBlock(std::size_t bytes) {
  for (std::size_t i = keptCount; i-- > 0;) {
    if (keptBlocks[i].size != bytes) continue;
    KeptBlock kept = keptBlocks[i];
    keptBlocks[i] = keptBlocks[--keptCount];
    std::memset(kept.address, 0, kept.written);
    return kept.address;
  }
  return nullptr;
}

// Keeps a freed block whose written prefix is known; false when it must go
// back to the C library (nothing reported, or no room left).
bool KeepBlock(const Block& block) {
  if (block.written == kNotReported || keptCount >= kKeptBlockLimit) return false;
  keptBlocks[keptCount++] = {block.address, block.size, block.written};
  return true;
}

HGLOBAL MakeHandle(std::size_t slot, std::uint32_t generation) {
  return (static_cast<HGLOBAL>(generation) << 32) | static_cast<HGLOBAL>(slot + 1);
}

// The live block a handle names, or nullptr.
Block* FindBlock(HGLOBAL handle) {
  std::size_t slotPlusOne = handle & 0xFFFFFFFFu;
  std::uint32_t generation = static_cast<std::uint32_t>(handle >> 32);
  if (slotPlusOne == 0 || slotPlusOne > Blocks().size()) return nullptr;
  Block& block = Blocks()[slotPlusOne - 1];
  if (block.address == nullptr || block.generation != generation) return nullptr;
  return &block;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT /*flags*/, std::size_t bytes) {
  // Every block is zero-filled, whatever the flags: calloc gets fresh pages
  // from the system already zeroed, so a large ring costs nothing until used.
  if (TakeTestFailure()) return 0;
  KeepLargeBlocksMapped();
  if (bytes == 0) bytes = 1;
  void* address = TakeKeptBlock(bytes);
  if (address == nullptr) address = std::calloc(bytes, 1);
  if (address == nullptr) return 0;
  std::size_t slot;
  if (!FreeSlots().empty()) {
    slot = FreeSlots().back();
    FreeSlots().pop_back();
  } else {
    slot = Blocks().size();
    Blocks().emplace_back();
  }
  Block& block = Blocks()[slot];
  block.address = address;
  ++block.generation;
  block.lockCount = 0;
  block.size = bytes;
  block.written = kNotReported;
  ++liveBlocks;
  return MakeHandle(slot, block.generation);
}

void* GlobalLock(HGLOBAL handle) {
  Block* block = FindBlock(handle);
  if (block == nullptr) return nullptr;
  ++block->lockCount;
  return block->address;
}

BOOL GlobalUnlock(HGLOBAL handle) {
  Block* block = FindBlock(handle);
  if (block == nullptr || block->lockCount == 0) return FALSE;
  --block->lockCount;
  return block->lockCount > 0 ? TRUE : FALSE;
}

HGLOBAL GlobalFree(HGLOBAL handle) {
  Block* block = FindBlock(handle);
  if (block == nullptr) return handle;
  if (!KeepBlock(*block)) std::free(block->address);
  block->address = nullptr;
  block->lockCount = 0;
  FreeSlots().push_back((handle & 0xFFFFFFFFu) - 1);
  --liveBlocks;
  return 0;
}

void GlobalReportWritten(HGLOBAL handle, std::size_t bytes) {
  Block* block = FindBlock(handle);
  if (block == nullptr) return;
  block->written = bytes < block->size ? bytes : block->size;
}

void FailAllocationsForTest(int skip, int count) {
  allocationsBeforeFailure = skip;
  allocationsToFail = count;
}

std::size_t LiveBlockCountForTest() { return liveBlocks; }

std::size_t KeptBlockCountForTest() { return keptCount; }

}  // namespace platform
