#include "platform/qt/shown_text.h"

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

// RFC 3629's table of well-formed sequences: by lead byte, the number of
// bytes that follow and the range the first of them must lie in (which
// rules out overlong forms, surrogates and code points above U+10FFFF);
// every later byte is 0x80-0xBF.
struct Lead {
  unsigned char first, last;  // lead bytes
  int following;
  unsigned char low, high;  // the second byte's range
  unsigned payload;         // bits of the lead byte that count
};
constexpr Lead kLeads[] = {
    {0xC2, 0xDF, 1, 0x80, 0xBF, 0x1F}, {0xE0, 0xE0, 2, 0xA0, 0xBF, 0x0F},
    {0xE1, 0xEC, 2, 0x80, 0xBF, 0x0F}, {0xED, 0xED, 2, 0x80, 0x9F, 0x0F},
    {0xEE, 0xEF, 2, 0x80, 0xBF, 0x0F}, {0xF0, 0xF0, 3, 0x90, 0xBF, 0x07},
    {0xF1, 0xF3, 3, 0x80, 0xBF, 0x07}, {0xF4, 0xF4, 3, 0x80, 0x8F, 0x07},
};
constexpr unsigned char kContinuationLow = 0x80;
constexpr unsigned char kContinuationHigh = 0xBF;
constexpr unsigned kContinuationBits = 6;
constexpr unsigned kContinuationPayload = 0x3F;

// The length of the well-formed UTF-8 sequence at `p`, its code point in
// `codePoint`; 0 when none starts there.
int Utf8Sequence(const unsigned char* p, char32_t* codePoint) {
  for (const Lead& lead : kLeads) {
    if (*p < lead.first || *p > lead.last) continue;
    if (p[1] < lead.low || p[1] > lead.high) return 0;
    char32_t value = *p & lead.payload;
    for (int i = 1; i <= lead.following; ++i) {
      // The terminator is below 0x80, so a cut sequence stops here.
      if (p[i] < kContinuationLow || p[i] > kContinuationHigh) return 0;
      value = (value << kContinuationBits) | (p[i] & kContinuationPayload);
    }
    *codePoint = value;
    return lead.following + 1;
  }
  return 0;
}

char16_t Windows1252(unsigned char byte) {
  if (byte >= 0x80 && byte < 0xA0) return kHighControls[byte - 0x80];
  return byte;
}

// Printable ASCII, which is the same in every reading and most of any line.
bool PlainAscii(unsigned char c) { return c >= 0x20 && c < 0x7F; }

void AppendCodePoint(QString& out, char32_t codePoint) {
  if (QChar::requiresSurrogates(codePoint)) {
    out.append(QChar(QChar::highSurrogate(codePoint)));
    out.append(QChar(QChar::lowSurrogate(codePoint)));
  } else {
    out.append(QChar(static_cast<char16_t>(codePoint)));
  }
}

QString Decode(const char* text, bool line) {
  QString out;
  if (text == nullptr) return out;
  out.reserve(static_cast<qsizetype>(std::strlen(text)));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    // Every log line passes here as it is shown: a run of plain ASCII goes
    // in with one append, not byte by byte.
    const unsigned char* run = p;
    while (PlainAscii(*p)) ++p;
    if (p != run) {
      out.append(QLatin1String(reinterpret_cast<const char*>(run), p - run));
      continue;
    }
    char32_t codePoint = 0;
    if (const int length = Utf8Sequence(p, &codePoint); length > 0) {
      AppendCodePoint(out, codePoint);
      p += length;
      continue;
    }
    const unsigned char c = *p++;
    if (!line) {
      out.append(QChar(Windows1252(c)));
    } else if (c == '\t') {
      do out.append(QChar(u' '));
      while (out.size() % kTabStop != 0);
    } else if (c < 0x20) {
      out.append(QChar(static_cast<char16_t>(kControlPictures + c)));
    } else if (c == 0x7F) {
      out.append(QChar(kDeletePicture));
    } else {
      out.append(QChar(Windows1252(c)));
    }
  }
  return out;
}

}  // namespace

QString ShownText(const char* text) { return Decode(text, false); }

QString ShownLine(const char* text) { return Decode(text, true); }

}  // namespace platform::window
