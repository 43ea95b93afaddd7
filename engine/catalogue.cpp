// Look-up and expansion of the program's numbered texts.
#include "engine/catalogue.h"

#include "engine/globals.h"
#include "platform/text.h"

int LoadText(int id, char* buffer, int capacity) {
  if (id < 0) {
    if (buffer != nullptr && capacity > 0) buffer[0] = '\0';
    return 0;
  }
  return platform::LoadStringA(programInstance, static_cast<platform::UINT>(id), buffer, capacity);
}

int ExpandText(char* out, int capacity, const char* format, const char* a, const char* b,
               const char* c) {
  if (out == nullptr || capacity <= 0) return 0;
  const char* values[] = {a, b, c};
  constexpr int kValueCount = sizeof values / sizeof values[0];
  int next = 0;
  int length = 0;
  const int limit = capacity - 1;
  auto put = [&](char ch) {
    if (length < limit) out[length++] = ch;
  };
  for (const char* p = format != nullptr ? format : ""; *p != '\0' && length < limit; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      const char* value = next < kValueCount ? values[next] : nullptr;
      ++next;
      for (const char* v = value != nullptr ? value : ""; *v != '\0' && length < limit; ++v) put(*v);
      ++p;
    } else if (p[0] == '%' && p[1] == '%') {
      put('%');
      ++p;
    } else {
      put(*p);
    }
  }
  out[length] = '\0';
  return length;
}
