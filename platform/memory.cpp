// Placeholder: replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "platform/memory.h"

namespace platform {
HGLOBAL GlobalAlloc(UINT flags, std::size_t bytes) { return {}; }
void* GlobalLock(HGLOBAL block) { return {}; }
BOOL GlobalUnlock(HGLOBAL block) { return {}; }
HGLOBAL GlobalFree(HGLOBAL block) { return {}; }
void FailAllocationsForTest(int skip, int count) {  }
std::size_t LiveBlockCountForTest() { return {}; }
}  // namespace platform
