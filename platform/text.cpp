// Folding (UTF-8 or Windows-1252) and comparison of byte text, and the
// string table behind LoadStringA.
//
// The table's sources (resources/*.txt, embedded as raw strings by the build)
// are parsed once, at the first look-up, into one fixed byte store and an
// index by number. A malformed source line or a number given twice is a fault
// of the build's resources, so it is an assertion, not a run-time failure.
#include "platform/text.h"

#include <cassert>
#include <cstring>

namespace platform::resources {
extern const char* const stringTableSources[];
extern const int stringTableSourceCount;
}  // namespace platform::resources

namespace platform {
namespace {

constexpr int kTextNumberLimit = 1000;  // numbers 0-999
constexpr int kTextStoreSize = 16384;   // every text's bytes, NULs included

struct TextEntry {
  int offset = -1;  // into textStore; -1 for a number without text
  int length = 0;
};

char textStore[kTextStoreSize];
TextEntry textIndex[kTextNumberLimit];
bool tableParsed = false;

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one text (from `p` to the end of its line) into the store at `used`;
// returns the position after the line.
const char* StoreText(const char* p, int* used) {
  while (*p != '\0' && *p != '\n') {
    char c = *p++;
    if (c == '\\') {
      char e = *p++;
      switch (e) {
        case 'n':
          c = '\n';
          break;
        case 'r':
          c = '\r';
          break;
        case 't':
          c = '\t';
          break;
        case '\\':
          c = '\\';
          break;
        case 'x': {
          int high = HexDigitValue(p[0]);
          int low = high < 0 ? -1 : HexDigitValue(p[1]);
          assert(high >= 0 && low >= 0 && "string table: \\x needs two hex digits");
          c = static_cast<char>(high * 16 + low);
          p += 2;
          break;
        }
        default:
          assert(false && "string table: unknown escape");
          return p;
      }
    }
    assert(*used < kTextStoreSize - 1 && "string table: kTextStoreSize is too small");
    textStore[(*used)++] = c;
  }
  assert(*used < kTextStoreSize && "string table: kTextStoreSize is too small");
  textStore[(*used)++] = '\0';
  return *p == '\n' ? p + 1 : p;
}

void ParseSource(const char* p, int* used) {
  while (*p != '\0') {
    if (*p == '\n' || *p == '#') {
      while (*p != '\0' && *p != '\n') ++p;
      if (*p == '\n') ++p;
      continue;
    }
    int number = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9' && digits < 4) {
      number = number * 10 + (*p++ - '0');
      ++digits;
    }
    assert(digits > 0 && *p == ' ' && number < kTextNumberLimit &&
           "string table: a line is \"NNN text\"");
    assert(textIndex[number].offset < 0 && "string table: a number given twice");
    ++p;
    int start = *used;
    p = StoreText(p, used);
    textIndex[number].offset = start;
    textIndex[number].length = *used - start - 1;
  }
}

void ParseTable() {
  int used = 0;
  for (int i = 0; i < resources::stringTableSourceCount; ++i) {
    ParseSource(resources::stringTableSources[i], &used);
  }
  tableParsed = true;
}

}  // namespace

unsigned char CharLowerByte(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<unsigned char>(c + 32);
  switch (c) {
    case 0x8A:
      return 0x9A;
    case 0x8C:
      return 0x9C;
    case 0x8E:
      return 0x9E;
    case 0x9F:
      return 0xFF;
    default:
      return c;
  }
}

namespace {

// What a first byte of UTF-8 allows: the sequence's length and the range of
// its second byte (the rest are 0x80-0xBF). The narrow second ranges are
// what rules out overlong forms (E0, F0), surrogates (ED) and code points
// past U+10FFFF (F4). A length of 0: no sequence starts with the byte.
struct Utf8Lead {
  unsigned char length = 0;
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
};

struct Utf8Leads {
  Utf8Lead lead[256];
  constexpr Utf8Leads() {
    for (int c = 0x00; c <= 0x7F; ++c) lead[c].length = 1;
    for (int c = 0xC2; c <= 0xDF; ++c) lead[c].length = 2;
    for (int c = 0xE0; c <= 0xEF; ++c) lead[c].length = 3;
    for (int c = 0xF0; c <= 0xF4; ++c) lead[c].length = 4;
    lead[0xE0].secondLow = 0xA0;
    lead[0xED].secondHigh = 0x9F;
    lead[0xF0].secondLow = 0x90;
    lead[0xF4].secondHigh = 0x8F;
  }
};
constexpr Utf8Leads kUtf8Leads;

}  // namespace

std::size_t Utf8SequenceLength(const unsigned char* bytes, std::size_t available) {
  if (bytes == nullptr || available == 0) return 0;
  const Utf8Lead& lead = kUtf8Leads.lead[bytes[0]];
  if (lead.length == 0 || lead.length > available) return 0;
  if (lead.length == 1) return 1;
  if (bytes[1] < lead.secondLow || bytes[1] > lead.secondHigh) return 0;
  for (std::size_t i = 2; i < lead.length; ++i) {
    if (bytes[i] < 0x80 || bytes[i] > 0xBF) return 0;
  }
  return lead.length;
}

bool IsUtf8Text(const char* text) {
  if (text == nullptr) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  std::size_t left = std::strlen(text);
  bool high = false;
  while (left > 0) {
    std::size_t length = *p < 0x80 ? 1 : Utf8SequenceLength(p, left);
    if (length == 0) return false;
    high = high || length > 1;
    p += length;
    left -= length;
  }
  return high;
}

namespace {

using ByteFold = unsigned char (*)(unsigned char);

unsigned char KeepByte(unsigned char c) { return c; }

unsigned char LowerAsciiByte(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

// How a text folds: UTF-8 in A-Z only, anything else over Windows-1252.
ByteFold FoldFor(const char* text) { return IsUtf8Text(text) ? LowerAsciiByte : CharLowerByte; }

// -1, 0 or 1 as a's bytes (unsigned, each folded by its own rule) order
// against b's; a missing text counts as the empty one.
int CompareBytes(const char* a, ByteFold foldA, const char* b, ByteFold foldB) {
  const auto* x = reinterpret_cast<const unsigned char*>(a != nullptr ? a : "");
  const auto* y = reinterpret_cast<const unsigned char*>(b != nullptr ? b : "");
  for (;; ++x, ++y) {
    unsigned char cx = foldA(*x);
    unsigned char cy = foldB(*y);
    if (cx != cy) return cx < cy ? -1 : 1;
    if (cx == 0) return 0;
  }
}

}  // namespace

char* CharLowerA(char* text) {
  if (text == nullptr) return text;
  const ByteFold fold = FoldFor(text);
  for (char* p = text; *p != '\0'; ++p) {
    *p = static_cast<char>(fold(static_cast<unsigned char>(*p)));
  }
  return text;
}

int lstrcmpA(const char* a, const char* b) { return CompareBytes(a, KeepByte, b, KeepByte); }

int lstrcmpiA(const char* a, const char* b) { return CompareBytes(a, FoldFor(a), b, FoldFor(b)); }

std::size_t CopyText(char* out, std::size_t capacity, const char* text) {
  if (capacity == 0) return 0;
  std::size_t length = 0;
  if (text != nullptr) {
    while (length < capacity - 1 && text[length] != '\0') ++length;
    std::memcpy(out, text, length);
  }
  out[length] = '\0';
  return length;
}

int LoadStringA(HINSTANCE, UINT id, char* buffer, int capacity) {
  if (buffer == nullptr || capacity <= 0) return 0;
  if (!tableParsed) ParseTable();
  buffer[0] = '\0';
  if (id >= static_cast<UINT>(kTextNumberLimit)) return 0;
  const TextEntry& entry = textIndex[id];
  if (entry.offset < 0) return 0;
  int length = entry.length < capacity - 1 ? entry.length : capacity - 1;
  std::memcpy(buffer, textStore + entry.offset, static_cast<std::size_t>(length));
  buffer[length] = '\0';
  return length;
}

}  // namespace platform
