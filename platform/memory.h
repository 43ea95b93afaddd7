// Zero-filled memory blocks for records and rings.
//
// A block is obtained with calloc (never by touching every page, so a large
// receive ring costs nothing until used) and stays listed in the layer's own
// table until GlobalFree, so a shutdown that drops client records leaves
// nothing that a leak checker can call lost. GlobalLock gives the block's
// address; the handle is what GlobalFree takes.
//
// A block whose owner reported its written prefix (GlobalReportWritten) may
// be kept at GlobalFree instead of going back to the system, and handed out
// again, zero-filled all the same, by a later GlobalAlloc of the same size:
// a ring reused costs no mapping of fresh pages. The prefix must cover every
// byte the owner ever wrote; bytes past it are taken as still zero. A kept
// block is not live, and the allocation-failure hook applies before any
// kept block is looked at. The sanitizer build keeps none.
#pragma once

#include <cstddef>

#include "platform/types.h"

namespace platform {

constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;

// 0 when memory is short (or the test hook says so).
HGLOBAL GlobalAlloc(UINT flags, std::size_t bytes);
void* GlobalLock(HGLOBAL block);
BOOL GlobalUnlock(HGLOBAL block);
// Returns 0 on success, the handle when it was not a live block.
HGLOBAL GlobalFree(HGLOBAL block);
// Only the first `bytes` of the live block were ever written (clamped to its
// size); the last report before GlobalFree counts. Unknown handles: nothing.
void GlobalReportWritten(HGLOBAL block, std::size_t bytes);

// Test hook: the next `count` allocations after `skip` successful ones fail.
void FailAllocationsForTest(int skip, int count);
// Number of live blocks, for tests.
std::size_t LiveBlockCountForTest();
// Number of freed blocks kept for reuse, for tests (always 0 in the
// sanitizer build).
std::size_t KeptBlockCountForTest();

}  // namespace platform
