// Placeholder: replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "platform/files.h"

namespace platform {
HFILE OpenFile(const char* path, OFSTRUCT* info, UINT mode) { return {}; }
UINT _lread(HFILE file, void* buffer, UINT count) { return {}; }
UINT _lwrite(HFILE file, const char* buffer, UINT count) { return {}; }
long _llseek(HFILE file, long offset, int origin) { return {}; }
HFILE _lclose(HFILE file) { return {}; }
UINT GetTempFileNameA(const char* directory, const char* prefix, UINT unique, char* name) { return {}; }
void TranslatePath(const char* path, char* out, int capacity) {  }
void SetWriteLimitForTest(long long bytesAllowed) {  }
}  // namespace platform
