// How the window shows the program's byte strings: well-formed UTF-8 as its
// characters, every other byte through Windows-1252.
#include <gtest/gtest.h>

#include <QString>

#include "platform/qt/shown_text.h"

namespace {

using platform::window::ShownLine;
using platform::window::ShownText;

// `bytes` is what the program holds and `shown` the text expected on screen, itself written in
// UTF-8.
struct Case {
  const char* name;
  const char* bytes;
  const char* shown;  // UTF-8
};

// A sequence that is not well-formed is not dropped or replaced: E2 82 before an x gives U+00E2,
// U+201A and the x. The bytes that Windows-1252 leaves undefined keep their value, so 81 becomes
// U+0081. In a literal, \x takes in every hex digit that follows, so the next character must not
// be one.
constexpr Case kCases[] = {
    {"ascii", "MAIL FROM:<a@x>", "MAIL FROM:<a@x>"},
    {"utf8 two bytes", "J\xC3\xBCrgen", "J\xC3\xBCrgen"},
    {"windows-1252 letter", "J\xFCrgen", "J\xC3\xBCrgen"},
    {"both in one text", "\xC3\xA9\xE9", "\xC3\xA9\xC3\xA9"},
    {"utf8 euro", "\xE2\x82\xAC", "\xE2\x82\xAC"},
    {"windows-1252 euro", "\x80", "\xE2\x82\xAC"},
    {"utf8 four bytes", "\xF0\x9F\x93\xAC", "\xF0\x9F\x93\xAC"},
    {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"utf8 C1 control", "\xC2\x85", "\xC2\x85"},
    // Not well-formed: each byte through Windows-1252.
    {"overlong slash", "\xC0\xAF", "\xC3\x80\xC2\xAF"},
    {"overlong C1", "\xC1\xBF", "\xC3\x81\xC2\xBF"},
    {"overlong three bytes", "\xE0\x80\xAF", "\xC3\xA0\xE2\x82\xAC\xC2\xAF"},
    {"overlong four bytes", "\xF0\x8F\xBF\xBF", "\xC3\xB0\xC2\x8F\xC2\xBF\xC2\xBF"},
    {"surrogate", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xE2\x82\xAC\xE2\x82\xAC"},
    {"lead F5", "\xF5\x80", "\xC3\xB5\xE2\x82\xAC"},
    {"lone continuation", "\xBF", "\xC2\xBF"},
    {"cut at the end", "caf\xC3", "caf\xC3\x83"},
    {"cut before ascii", "\xE2\x82x", "\xC3\xA2\xE2\x80\x9Ax"},
    {"undefined windows-1252 bytes", "\x81\x8D\x8F\x90\x9D",
     "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
};

// ShownLine must agree with ShownText here because no row has a tab or an ASCII control byte.
TEST(ShownText, EachWellFormedUtf8SequenceIsItsCharacterAndEveryOtherByteWindows1252) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShownText(c.bytes), QString::fromUtf8(c.shown));
    EXPECT_EQ(ShownLine(c.bytes), QString::fromUtf8(c.shown));
  }
  // Null gives empty text; QString's comparison does not tell null from empty.
  EXPECT_EQ(ShownText(nullptr), QString());
}

// Tab stops are 8 columns apart: after one character the tab becomes 7 spaces, where counting
// bytes would give 6. The bytes 1B and 7F show as the control pictures U+241B and U+2421.
TEST(ShownText, ALineExpandsTabsAndShowsControlBytes) {
  // A UTF-8 character counts as one column before the tab.
  EXPECT_EQ(ShownLine("\xC3\xBC\tx\x1B\x7F"),
            QString::fromUtf8("\xC3\xBC       x\xE2\x90\x9B\xE2\x90\xA1"));
  EXPECT_EQ(ShownText("a\tb\r\n"), QString("a\tb\r\n")) << "a plain-text view keeps them";
}

}  // namespace
