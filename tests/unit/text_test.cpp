// Windows-1252 lower-casing and comparison, and the bounded copy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/text.h"

namespace {

// The folding rule, written out independently of the code: each capital of
// Windows-1252 and its small letter. 0xD7 (multiplication sign) and 0xDF
// (sharp s) have no partner.
unsigned char ExpectedLower(int c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c - 'A' + 'a');
  if (c >= 0xC0 && c <= 0xD6) return static_cast<unsigned char>(c + 0x20);
  if (c >= 0xD8 && c <= 0xDE) return static_cast<unsigned char>(c + 0x20);
  if (c == 0x8A) return 0x9A;  // S caron
  if (c == 0x8C) return 0x9C;  // OE
  if (c == 0x8E) return 0x9E;  // Z caron
  if (c == 0x9F) return 0xFF;  // Y diaeresis
  return static_cast<unsigned char>(c);
}

TEST(Text, CharLowerFoldsEveryByteByTheRule) {
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(platform::CharLowerByte(static_cast<unsigned char>(c)), ExpectedLower(c))
        << "byte " << c;
  }
  char all[256];
  for (int c = 1; c < 256; ++c) all[c - 1] = static_cast<char>(c);
  all[255] = '\0';
  EXPECT_EQ(platform::CharLowerA(all), all);
  for (int c = 1; c < 256; ++c) {
    EXPECT_EQ(static_cast<unsigned char>(all[c - 1]), ExpectedLower(c)) << "byte " << c;
  }
}

TEST(Text, CharLowerStopsAtTheTerminator) {
  char text[] = "ABC\0DEF";
  platform::CharLowerA(text);
  EXPECT_EQ(std::memcmp(text, "abc\0DEF", sizeof text), 0);
  EXPECT_EQ(platform::CharLowerA(nullptr), nullptr);
}

TEST(Text, CaseInsensitiveComparisonFoldsAccentedLetters) {
  // "ÄÖÜ ÉÈ Œ Š Ÿ" against "äöü éè œ š ÿ" in Windows-1252.
  EXPECT_EQ(platform::lstrcmpiA("\xC4\xD6\xDC \xC9\xC8 \x8C \x8A \x9F",
                                "\xE4\xF6\xFC \xE9\xE8 \x9C \x9A \xFF"),
            0);
  EXPECT_EQ(platform::lstrcmpiA("MAIL.Example.ORG", "mail.example.org"), 0);
  EXPECT_NE(platform::lstrcmpiA("\xD7", "\xF7"), 0);  // multiplication and division signs
  EXPECT_NE(platform::lstrcmpiA("stra\xDF"
                                "e",
                                "STRASSE"),
            0);
  EXPECT_LT(platform::lstrcmpiA("abc", "ABD"), 0);
  EXPECT_GT(platform::lstrcmpiA("abcd", "ABC"), 0);
  EXPECT_LT(platform::lstrcmpiA("", "a"), 0);
}

// Text that is well-formed UTF-8 with a byte above 0x7F folds in A-Z only;
// any other text, a cut or malformed sequence anywhere in it included, folds
// over Windows-1252 as before.
TEST(Text, Utf8TextFoldsInAsciiOnly) {
  struct Case {
    const char* text;
    const char* lower;
    bool utf8;
  };
  const Case cases[] = {
      {"MAIL FROM:<J\xC3\xBCrgen@X>", "mail from:<j\xC3\xBCrgen@x>", true},
      {"\xC3\x9C\xC3\x96", "\xC3\x9C\xC3\x96", true},    // capital umlauts stay
      {"\xF0\x9F\x98\x80X", "\xF0\x9F\x98\x80x", true},  // four bytes
      {"\xC2\x80"
       "A",
       "\xC2\x80"
       "a",
       true},  // U+0080 is well-formed
      {"PLAIN ASCII", "plain ascii", false},
      {"J\xDCRGEN", "j\xFCrgen", false},        // Windows-1252
      {"\xC3\xBC\xC4", "\xE3\xBC\xE4", false},  // a stray byte behind UTF-8
      {"AB\xE2\x82", "ab\xE2\x82", false},      // cut at the end
      {"\xC0\xAF"
       "A",
       "\xE0\xAF"
       "a",
       false},  // overlong
      {"\xED\xA0\x80"
       "A",
       "\xED\xA0\x80"
       "a",
       false},  // a surrogate
      {"\xF4\x90\x80\x80"
       "A",
       "\xF4\x90\x80\x80"
       "a",
       false},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::IsUtf8Text(c.text), c.utf8) << c.text;
    std::string text = c.text;
    platform::CharLowerA(text.data());
    EXPECT_EQ(text, c.lower) << c.text;
  }
  EXPECT_FALSE(platform::IsUtf8Text(nullptr));
  EXPECT_EQ(platform::lstrcmpiA("J\xC3\x9CRGEN", "j\xC3\x9Crgen"), 0);
  EXPECT_NE(platform::lstrcmpiA("\xC3\x9C", "\xC3\xBC"), 0);  // no folding beyond A-Z
  EXPECT_EQ(platform::lstrcmpiA("J\xDCRGEN", "j\xFCrgen"), 0);
}

TEST(Text, CaseSensitiveComparisonOrdersBytesUnsigned) {
  EXPECT_EQ(platform::lstrcmpA("host", "host"), 0);
  EXPECT_NE(platform::lstrcmpA("Host", "host"), 0);
  EXPECT_LT(platform::lstrcmpA("a", "\xE9"), 0);  // 0xE9 sorts after ASCII
  EXPECT_GT(platform::lstrcmpA("ab", "a"), 0);
  EXPECT_EQ(platform::lstrcmpA(nullptr, ""), 0);
}

struct CopyCase {
  std::size_t capacity;
  const char* text;
  const char* stored;
};

// Every case copies into a buffer filled with a marker byte, so a byte
// written past capacity, or a missing terminator, shows.
TEST(Text, CopyTextCutsAtCapacityAndAlwaysTerminates) {
  constexpr char kMarker = '#';
  constexpr std::size_t kBufferSize = 8;
  const CopyCase cases[] = {
      {6, "abcdefgh", "abcde"},  // cut at capacity - 1
      {6, "abcde", "abcde"},     // exact fit: capacity - 1 bytes and the NUL
      {6, "abc", "abc"},
      {1, "abc", ""},  // room for the terminator alone
      {6, "", ""},
      {6, nullptr, ""},  // a missing text is the empty one
  };
  for (const CopyCase& c : cases) {
    char buffer[kBufferSize];
    std::memset(buffer, kMarker, sizeof buffer);
    const std::size_t length = platform::CopyText(buffer, c.capacity, c.text);
    const std::string label = std::string("capacity ") + std::to_string(c.capacity);
    EXPECT_STREQ(buffer, c.stored) << label;
    EXPECT_EQ(length, std::strlen(c.stored)) << label;
    for (std::size_t i = c.capacity; i < kBufferSize; ++i) EXPECT_EQ(buffer[i], kMarker) << label;
  }
  char untouched = kMarker;
  EXPECT_EQ(platform::CopyText(&untouched, 0, "abc"), 0u);
  EXPECT_EQ(untouched, kMarker);
}

}  // namespace

namespace {

// The well-formed sequences of RFC 3629 at their edges, and the forms it
// rules out.
TEST(Text, Utf8SequenceLengthTable) {
  struct Case {
    const char* bytes;
    std::size_t available;
    std::size_t length;
  };
  const Case cases[] = {
      {"a", 1, 1},
      {"\x7f", 1, 1},
      {"\0", 1, 1},
      {"\xc2\x80", 2, 2},
      {"\xdf\xbf", 2, 2},
      {"\xc1\xbf", 2, 0},  // overlong
      {"\xc0\x80", 2, 0},
      {"\xc2\x7f", 2, 0},
      {"\xc2\xc0", 2, 0},
      {"\xe0\xa0\x80", 3, 3},
      {"\xe0\x9f\xbf", 3, 0},  // overlong
      {"\xed\x9f\xbf", 3, 3},
      {"\xed\xa0\x80", 3, 0},  // a surrogate
      {"\xef\xbf\xbf", 3, 3},
      {"\xe2\x82", 2, 0},
      {"\xe2\x82\xac", 2, 0},  // cut
      {"\xf0\x90\x80\x80", 4, 4},
      {"\xf0\x8f\xbf\xbf", 4, 0},  // overlong
      {"\xf4\x8f\xbf\xbf", 4, 4},
      {"\xf4\x90\x80\x80", 4, 0},  // past U+10FFFF
      {"\xf5\x80\x80\x80", 4, 0},
      {"\xff", 1, 0},
      {"\x80", 1, 0},
      {"\xe2\x82\x41", 3, 0},
      {"a", 0, 0},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(platform::Utf8SequenceLength(reinterpret_cast<const unsigned char*>(test.bytes),
                                           test.available),
              test.length)
        << testing::PrintToString(std::string(test.bytes, test.available));
  }
  EXPECT_EQ(platform::Utf8SequenceLength(nullptr, 4), 0u);
}

}  // namespace
