// Placeholder: replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "platform/profile.h"

namespace platform {
UINT GetPrivateProfileIntA(const char* section, const char* key, int defaultValue,
                           const char* fileName) { return {}; }
DWORD GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue,
                               char* buffer, DWORD capacity, const char* fileName) { return {}; }
BOOL WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                                const char* fileName) { return {}; }
}  // namespace platform
