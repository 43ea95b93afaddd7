#include "platform/qt/windows1252.h"

#include <cstring>

namespace platform::window {
namespace {

// Code points of the bytes 0x80-0x9F; 0xA0-0xFF are the same as Latin-1.
constexpr char16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

constexpr int kTabStop = 8;
// Control pictures: U+2400 + byte for 0x00-0x1F, U+2421 for DEL.
constexpr char16_t kControlPictures = 0x2400;
constexpr char16_t kDeletePicture = 0x2421;

char16_t CodePoint(unsigned char byte) {
  if (byte >= 0x80 && byte < 0xA0) return kHighControls[byte - 0x80];
  return byte;
}

QString DecodeLine(const char* text) {
  QString out;
  if (text == nullptr) return out;
  out.reserve(static_cast<qsizetype>(std::strlen(text)));
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    unsigned char c = *p;
    if (c == '\t') {
      do out.append(QChar(u' '));
      while (out.size() % kTabStop != 0);
    } else if (c < 0x20) {
      out.append(QChar(static_cast<char16_t>(kControlPictures + c)));
    } else if (c == 0x7F) {
      out.append(QChar(kDeletePicture));
    } else {
      out.append(QChar(CodePoint(c)));
    }
  }
  return out;
}

// The byte for a code point, or -1 when Windows-1252 has none.
int ByteFor(char16_t unit) {
  if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) return unit;
  for (int i = 0; i < 32; ++i) {
    if (kHighControls[i] == unit) return 0x80 + i;
  }
  return -1;
}

}  // namespace

QString DecodeWindows1252(const char* text) {
  QString out;
  if (text == nullptr) return out;
  out.reserve(static_cast<qsizetype>(std::strlen(text)));
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    out.append(QChar(CodePoint(*p)));
  }
  return out;
}

QString DecodeWindows1252Line(const char* text) { return DecodeLine(text); }

bool EncodeWindows1252(const QString& text, char* out, int capacity) {
  if (capacity <= 0 || text.size() >= capacity) return false;
  // A surrogate pair is two units, neither of which has a byte, so characters
  // beyond the basic plane fail here as they should.
  for (QChar unit : text) {
    if (ByteFor(unit.unicode()) < 0 || unit.unicode() == 0) return false;
  }
  qsizetype i = 0;
  for (QChar unit : text) out[i++] = static_cast<char>(ByteFor(unit.unicode()));
  out[i] = '\0';
  return true;
}

}  // namespace platform::window
