// Placeholder: replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "platform/text.h"

namespace platform {
char* CharLowerA(char* text) { return {}; }
unsigned char CharLowerByte(unsigned char c) { return {}; }
int lstrcmpA(const char* a, const char* b) { return {}; }
int lstrcmpiA(const char* a, const char* b) { return {}; }
int LoadStringA(HINSTANCE instance, UINT id, char* buffer, int capacity) { return {}; }
}  // namespace platform
