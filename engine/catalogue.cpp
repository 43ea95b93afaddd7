// Look-up and expansion of the program's numbered texts.
#include "engine/catalogue.h"

#include <cstring>

#include "engine/globals.h"
#include "platform/text.h"

int LoadText(int id, char* buffer, int capacity) {
  if (id < 0) {
    if (buffer != nullptr && capacity > 0) buffer[0] = '\0';
    return 0;
  }
  return platform::LoadStringA(programInstance, static_cast<platform::UINT>(id), buffer, capacity);
}

// Plain runs of the format and whole values are copied a run at a time: this
// composes every log and reply line.
int ExpandText(char* out, int capacity, const char* format, const char* a, const char* b,
               const char* c) {
  if (out == nullptr || capacity <= 0) return 0;
  const char* values[] = {a, b, c};
  constexpr int kValueCount = sizeof values / sizeof values[0];
  int next = 0;
  std::size_t length = 0;
  const std::size_t limit = static_cast<std::size_t>(capacity) - 1;
  // Appends `count` bytes, or what is left of the room.
  auto appendBytes = [&](const char* bytes, std::size_t count) {
    if (count > limit - length) count = limit - length;
    std::memcpy(out + length, bytes, count);
    length += count;
  };
  // Appends a text up to its NUL; memchr stops at the first NUL, so a text
  // shorter than the room is not overread.
  auto appendText = [&](const char* text) {
    std::size_t count = limit - length;
    const void* end = std::memchr(text, '\0', count);
    if (end != nullptr) count = static_cast<std::size_t>(static_cast<const char*>(end) - text);
    appendBytes(text, count);
  };
  const char* p = format != nullptr ? format : "";
  while (*p != '\0' && length < limit) {
    const char* percent = std::strchr(p, '%');
    if (percent == nullptr) {
      appendText(p);
      break;
    }
    appendBytes(p, static_cast<std::size_t>(percent - p));
    if (percent[1] == 's') {
      const char* value = next < kValueCount ? values[next] : nullptr;
      ++next;
      if (value != nullptr) appendText(value);
      p = percent + 2;
    } else {
      appendBytes("%", 1);
      p = percent + (percent[1] == '%' ? 2 : 1);
    }
  }
  out[length] = '\0';
  return static_cast<int>(length);
}
