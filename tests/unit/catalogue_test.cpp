// The message catalogue and the fixed texts, byte for byte, and the look-up's
// contract: the cut to capacity - 1, nothing for a number without text.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "engine/catalogue.h"
#include "support/golden_texts.h"

namespace {

using testsupport::GoldenTexts;
using testsupport::NumberedText;

// The returned length must equal strlen, so it leaves out the terminator.
TEST(Catalogue, EveryTextReadsExactly) {
  for (const NumberedText& entry : GoldenTexts()) {
    char buffer[2048];
    int length = LoadText(entry.id, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), entry.text) << "text " << entry.id;
    EXPECT_EQ(length, static_cast<int>(std::strlen(entry.text))) << "text " << entry.id;
  }
}

// The catalogue has no other text; the fixed texts (900-999) are checked by
// the tests of the parts that use them, so that range is left out here.
TEST(Catalogue, NoOtherNumberHasText) {
  std::set<int> known;
  for (const NumberedText& entry : GoldenTexts()) known.insert(entry.id);
  // The range takes in negative numbers and zero, which must be refused like any other number
  // without text.
  for (int id = -5; id < 1100; ++id) {
    if (known.count(id) != 0 || (id >= 900 && id <= 999)) continue;
    char buffer[64];
    // The fill shows that LoadText itself writes the terminator; a buffer left alone would still
    // begin with 'x'.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(LoadText(id, buffer, sizeof buffer), 0) << "number " << id;
    EXPECT_EQ(buffer[0], '\0') << "number " << id;
  }
}

TEST(Catalogue, NumbersBetweenTheGroupsHaveNoText) {
  for (int id : {518, 299, 332, 444, 499, 522, 599, 613}) {
    // The old text has to be emptied, so a caller that ignores the 0 result does not show stale
    // words.
    char buffer[16] = "stale";
    EXPECT_EQ(LoadText(id, buffer, sizeof buffer), 0) << id;
    EXPECT_STREQ(buffer, "") << id;
  }
}

TEST(Catalogue, LookUpCutsToCapacityMinusOne) {
  // 315: "%s closing connection. Goodbye!", 31 characters.
  const std::string whole = "%s closing connection. Goodbye!";
  // Capacity counts the terminator. With 8 the result is the 7 characters "%s clos"; 31 loses only
  // the final "!", and 32 is the first that holds the whole text.
  for (int capacity : {1, 2, 3, 8, 31, 32, 33, 128}) {
    char buffer[160];
    std::memset(buffer, '#', sizeof buffer);
    int length = LoadText(TEXT_GOODBYE, buffer, capacity);
    std::size_t expected =
        std::min<std::size_t>(whole.size(), static_cast<std::size_t>(capacity - 1));
    EXPECT_EQ(length, static_cast<int>(expected)) << capacity;
    EXPECT_EQ(std::string(buffer), whole.substr(0, expected)) << capacity;
    // This is the first byte beyond the given capacity. The 160-byte buffer keeps the index valid
    // even for 128.
    EXPECT_EQ(buffer[capacity], '#') << "wrote past the capacity " << capacity;
  }
}

// With capacity 0 there is no room even for a terminator, so the buffer must keep its old content.
// A null buffer gives 0 whatever the capacity.
TEST(Catalogue, LookUpWithoutRoomWritesNothing) {
  char buffer[4] = "abc";
  EXPECT_EQ(LoadText(TEXT_OK, buffer, 0), 0);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(LoadText(TEXT_OK, nullptr, 10), 0);
}

TEST(Catalogue, MultiLineTextKeepsEveryByte) {
  // The help list: line feeds, runs of blanks and the closing line feed.
  char buffer[2048];
  int length = LoadText(TEXT_HELP_COMMANDS, buffer, sizeof buffer);
  ASSERT_GT(length, 0);
  // The last byte before the terminator is checked, so a trimmed closing line feed would fail
  // here.
  EXPECT_EQ(buffer[length - 1], '\n');
  EXPECT_NE(std::strstr(buffer, "\n    TICK    SHOWQ   DEBUG\n"), nullptr);
  LoadText(501, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "VERB\n    I  don't implement this command yet\n");
}

// A null argument counts as empty text, and capacity includes the terminator.
struct ExpandCase {
  const char* format;
  const char* a;
  const char* b;
  const char* c;
  int capacity;
  const char* expected;
};

// Inserted text is not expanded again: "a %s b %%" arrives unchanged. Placeholders past the third
// argument become empty, and other percent signs stay as they are. Capacity 6 leaves 5 characters,
// so "<%s>" with "abcdefgh" gives "<abcd". Capacity 2 leaves one, so "%%%%" gives a single "%".
TEST(ExpandText, FillsPlaceholdersInOrderAndCuts) {
  const ExpandCase cases[] = {
      {"%s Hello %s, why %s?", "srv", "peer", "name", 128, "srv Hello peer, why name?"},
      {"%s Hello %s, why %s?", "srv", nullptr, nullptr, 128, "srv Hello , why ?"},
      {"%s Hello %s, why %s?", nullptr, nullptr, nullptr, 128, " Hello , why ?"},
      {"%s %s %s %s %s", "1", "2", "3", 128, "1 2 3  "},
      {"100%% sure %s", "x", nullptr, nullptr, 128, "100% sure x"},
      {"%%s stays", "x", nullptr, nullptr, 128, "%s stays"},
      {"%d and %x and 50% and %", "x", nullptr, nullptr, 128, "%d and %x and 50% and %"},
      {"values %s", "a %s b %%", nullptr, nullptr, 128, "values a %s b %%"},
      {"<%s>", "abcdefgh", nullptr, nullptr, 6, "<abcd"},
      {"abcdef", nullptr, nullptr, nullptr, 4, "abc"},
      {"abc", nullptr, nullptr, nullptr, 1, ""},
      {"%%%%", nullptr, nullptr, nullptr, 2, "%"},
      {"", "x", nullptr, nullptr, 8, ""},
  };
  for (const ExpandCase& test : cases) {
    char out[160];
    // The fill makes a write past test.capacity visible in the last check.
    std::memset(out, '#', sizeof out);
    int length = ExpandText(out, test.capacity, test.format, test.a, test.b, test.c);
    EXPECT_STREQ(out, test.expected) << test.format;
    EXPECT_EQ(length, static_cast<int>(std::strlen(test.expected))) << test.format;
    EXPECT_EQ(out[test.capacity], '#') << "wrote past the capacity: " << test.format;
  }
}

// A missing format still empties a usable buffer, whereas capacity 0 leaves the buffer untouched.
TEST(ExpandText, ToleratesMissingFormatAndBuffer) {
  char out[8] = "stale";
  EXPECT_EQ(ExpandText(out, sizeof out, nullptr, "a"), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(ExpandText(nullptr, 8, "%s", "a"), 0);
  char untouched[4] = "abc";
  EXPECT_EQ(ExpandText(untouched, 0, "%s", "a"), 0);
  EXPECT_STREQ(untouched, "abc");
}

}  // namespace
