#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "platform/memory.h"

using namespace platform;

namespace {

TEST(Memory, BlocksAreZeroFilledAndListedUntilFreed) {
  std::size_t before = LiveBlockCountForTest();
  HGLOBAL ring = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 256 * 1024);
  HGLOBAL record = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 100);
  ASSERT_NE(ring, 0u);
  ASSERT_NE(record, 0u);
  EXPECT_EQ(LiveBlockCountForTest(), before + 2);

  auto* bytes = static_cast<unsigned char*>(GlobalLock(ring));
  ASSERT_NE(bytes, nullptr);
  for (std::size_t i = 0; i < 256 * 1024; i += 4093) EXPECT_EQ(bytes[i], 0) << i;
  std::memset(bytes, 0x5A, 256 * 1024);
  EXPECT_EQ(GlobalLock(ring), bytes) << "the address stays the same while the block lives";

  EXPECT_EQ(GlobalUnlock(ring), TRUE) << "still locked once";
  EXPECT_EQ(GlobalUnlock(ring), FALSE);
  EXPECT_EQ(GlobalFree(ring), 0u);
  EXPECT_EQ(GlobalFree(record), 0u);
  EXPECT_EQ(LiveBlockCountForTest(), before);
}

TEST(Memory, StaleAndUnknownHandlesAreRefused) {
  HGLOBAL first = GlobalAlloc(GMEM_MOVEABLE, 16);
  ASSERT_NE(first, 0u);
  ASSERT_EQ(GlobalFree(first), 0u);
  // The freed slot is used again; the old handle must not name the new block.
  HGLOBAL second = GlobalAlloc(GMEM_MOVEABLE, 16);
  ASSERT_NE(second, 0u);
  EXPECT_NE(first, second);
  EXPECT_EQ(GlobalLock(first), nullptr);
  EXPECT_EQ(GlobalFree(first), first) << "a doubled free is refused";
  EXPECT_NE(GlobalLock(second), nullptr);
  EXPECT_EQ(GlobalFree(0), 0u) << "0 is no block: returned as given";
  EXPECT_EQ(GlobalLock(0), nullptr);
  EXPECT_EQ(GlobalFree(second), 0u);
}

TEST(Memory, FailureHookFailsTheChosenAllocations) {
  std::size_t before = LiveBlockCountForTest();
  FailAllocationsForTest(2, 1);
  HGLOBAL a = GlobalAlloc(GMEM_MOVEABLE, 8);
  HGLOBAL b = GlobalAlloc(GMEM_MOVEABLE, 8);
  HGLOBAL c = GlobalAlloc(GMEM_MOVEABLE, 8);
  HGLOBAL d = GlobalAlloc(GMEM_MOVEABLE, 8);
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_EQ(c, 0u);
  EXPECT_NE(d, 0u) << "only `count` allocations fail";
  for (HGLOBAL h : {a, b, d}) EXPECT_EQ(GlobalFree(h), 0u);
  EXPECT_EQ(LiveBlockCountForTest(), before);
  FailAllocationsForTest(0, 0);
}

// A block reported written as far as some prefix is kept at its free (not
// live) and handed to the next allocation of its size cleared: zero
// everywhere, like a fresh one. The failure hook comes first, kept block or
// not, and no more than the layer's limit is ever kept.
TEST(Memory, ReportedBlocksComeBackZeroAndTheHookStillFails) {
  constexpr std::size_t kRing = 256 * 1024;
  constexpr std::size_t kWritten = 5000;
  constexpr int kMany = 100;
  const UINT flags = GMEM_MOVEABLE | GMEM_ZEROINIT;
  std::size_t live = LiveBlockCountForTest();
  HGLOBAL ring = GlobalAlloc(flags, kRing);
  // Counted after the first allocation, which may itself take a block an
  // earlier test in this process left kept.
  std::size_t kept = KeptBlockCountForTest();
  auto* bytes = static_cast<unsigned char*>(GlobalLock(ring));
  ASSERT_NE(bytes, nullptr);
  std::memset(bytes, 0x5A, kWritten);
  GlobalReportWritten(ring, kWritten);
  GlobalUnlock(ring);
  ASSERT_EQ(GlobalFree(ring), 0u);
  EXPECT_EQ(LiveBlockCountForTest(), live);
  // The sanitizer build keeps nothing; everything else holds the same.
  const bool keeps = KeptBlockCountForTest() == kept + 1;

  FailAllocationsForTest(0, 1);
  EXPECT_EQ(GlobalAlloc(flags, kRing), 0u);
  EXPECT_EQ(KeptBlockCountForTest(), keeps ? kept + 1 : kept);

  HGLOBAL again = GlobalAlloc(flags, kRing);
  auto* reused = static_cast<unsigned char*>(GlobalLock(again));
  ASSERT_NE(reused, nullptr);
  if (keeps) {
    EXPECT_EQ(reused, bytes) << "the kept block is handed out again";
  }
  EXPECT_EQ(KeptBlockCountForTest(), kept);
  std::size_t nonZero = 0;
  for (std::size_t i = 0; i < kRing; ++i) nonZero += reused[i] != 0;
  EXPECT_EQ(nonZero, 0u);
  GlobalFree(again);  // not reported: goes back to the system

  std::vector<HGLOBAL> many;
  for (int i = 0; i < kMany; ++i) many.push_back(GlobalAlloc(flags, kRing));
  for (HGLOBAL block : many) {
    GlobalReportWritten(block, 0);
    EXPECT_EQ(GlobalFree(block), 0u);
  }
  EXPECT_LE(KeptBlockCountForTest(), 64u);
  EXPECT_EQ(LiveBlockCountForTest(), live);
}

// A process that ends while records are live (shutdown drops the client
// records without freeing them) leaves its blocks listed, not lost: under
// the leak checker the child's exit would fail otherwise.
TEST(Memory, BlocksLiveAtExitStayReachable) {
  // The child ends through exit, which is what is tested: the test binary's
  // own buffered output must not be written by it a second time.
  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < 3; ++i) {
      HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 1000);
      if (block == 0 || GlobalLock(block) == nullptr) _exit(2);
    }
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
