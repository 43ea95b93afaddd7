// Memory blocks: calloc-backed, listed in one table of the layer.
//
// A handle is (generation << 32) | (slot + 1): never 0, and a handle whose
// block was freed names nothing even after its slot is used again, so a
// stale or doubled GlobalFree is refused instead of freeing someone else's
// block. The table keeps every live block's address, so a process that ends
// while blocks are still live leaves them reachable, not lost.
#include "platform/memory.h"

#include <malloc.h>

#include <cstdlib>
#include <vector>

namespace platform {
namespace {

struct Block {
  void* address = nullptr;  // nullptr: the slot is free
  std::uint32_t generation = 0;
  int lockCount = 0;
};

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
  void* address = std::calloc(bytes == 0 ? 1 : bytes, 1);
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
  std::free(block->address);
  block->address = nullptr;
  block->lockCount = 0;
  FreeSlots().push_back((handle & 0xFFFFFFFFu) - 1);
  --liveBlocks;
  return 0;
}

void FailAllocationsForTest(int skip, int count) {
  allocationsBeforeFailure = skip;
  allocationsToFail = count;
}

std::size_t LiveBlockCountForTest() { return liveBlocks; }

}  // namespace platform
