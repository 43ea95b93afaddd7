// Time stamps: English names whatever the locale, the zone's name, the cut to
// the caller's length, and asctime's form when nothing can be formatted.
//
// Each test changes TZ and the C library's locale; the fixture puts both back,
// so the other tests of this process see the machine's own settings.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <regex>
#include <string>

#include "engine/catalogue.h"
#include "engine/event_log.h"
#include "platform/clock.h"

namespace {

constexpr std::time_t kFriday17Dec1993At092205Est = 756138125;
constexpr std::time_t kFriday16Jul1993At092205Edt = 742828925;

std::optional<std::string> Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void Restore(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

class TimeStampTest : public ::testing::Test {
 protected:
  void SetUp() override { locale_ = std::setlocale(LC_ALL, nullptr); }

  void TearDown() override {
    Restore("TZ", tz_);
    Restore("LANG", lang_);
    Restore("LC_ALL", lcAll_);
    Restore("LC_TIME", lcTime_);
    std::setlocale(LC_ALL, locale_.c_str());
    tzset();
  }

  static void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

  static std::string Stamp(int maxLength) {
    char buffer[300];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(FormatTimeStamp(buffer, maxLength), 0);
    EXPECT_EQ(buffer[maxLength + 1], '#') << "wrote past maxLength + 1";
    return buffer;
  }

  // The stamp of a given moment, made by the layer's functions and format.
  static std::string StampOf(std::time_t moment) {
    char format[64];
    LoadText(TEXT_TIME_STAMP_FORMAT, format, sizeof format);
    char out[256];
    std::size_t length = platform::strftime(out, sizeof out, format, platform::localtime(&moment));
    return std::string(out, length);
  }

 private:
  std::string locale_;
  std::optional<std::string> tz_ = Environment("TZ");
  std::optional<std::string> lang_ = Environment("LANG");
  std::optional<std::string> lcAll_ = Environment("LC_ALL");
  std::optional<std::string> lcTime_ = Environment("LC_TIME");
};

const std::regex kStampWithZone(
    "(Sun|Mon|Tue|Wed|Thu|Fri|Sat), (0[1-9]|[12][0-9]|3[01]) "
    "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{2} "
    "([01][0-9]|2[0-3]):[0-5][0-9]:[0-6][0-9] (.*)");

TEST_F(TimeStampTest, NamesStayEnglishUnderAGermanLocale) {
  setenv("LANG", "de_DE.UTF-8", 1);
  unsetenv("LC_ALL");
  unsetenv("LC_TIME");
  ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr)
      << "the de_DE.UTF-8 locale is missing (tools/install-deps generates it)";
  UseZone("EST5EDT");
  // The C library itself now speaks German ...
  std::tm friday = *platform::localtime(&kFriday17Dec1993At092205Est);
  char german[64];
  std::strftime(german, sizeof german, "%a %b", &friday);
  ASSERT_STREQ(german, "Fr Dez");
  // ... and the stamp does not.
  EXPECT_EQ(StampOf(kFriday17Dec1993At092205Est), "Fri, 17 Dec 93 09:22:05 EST");
  std::smatch match;
  std::string now = Stamp(GREETING_STAMP_LENGTH);
  EXPECT_TRUE(std::regex_match(now, match, kStampWithZone)) << now;
}

TEST_F(TimeStampTest, ZoneNameFollowsDaylightSavingTime) {
  UseZone("EST5EDT");
  EXPECT_EQ(StampOf(kFriday17Dec1993At092205Est), "Fri, 17 Dec 93 09:22:05 EST");
  EXPECT_EQ(StampOf(kFriday16Jul1993At092205Edt), "Fri, 16 Jul 93 09:22:05 EDT");
  std::string now = Stamp(LOG_STAMP_LENGTH);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(now, match, kStampWithZone)) << now;
  EXPECT_TRUE(match[5] == "EST" || match[5] == "EDT") << now;
  EXPECT_EQ(now.size(), 27u);
}

TEST_F(TimeStampTest, LongZoneNameIsCutToTheLengthAsked) {
  UseZone("<ABCDEFGHIJ>5");
  std::string log = Stamp(LOG_STAMP_LENGTH);
  EXPECT_EQ(log.size(), 30u);
  EXPECT_EQ(log.substr(23), " ABCDEF") << log;
  std::string greeting = Stamp(GREETING_STAMP_LENGTH);
  EXPECT_EQ(greeting.size(), 34u);
  EXPECT_EQ(greeting.substr(23), " ABCDEFGHIJ") << greeting;
  std::smatch match;
  EXPECT_TRUE(std::regex_match(greeting, match, kStampWithZone)) << greeting;
}

TEST_F(TimeStampTest, ZoneWithoutNameEndsWithTheBlank) {
  // glibc gives no name for a quoted empty one.
  UseZone("<>5");
  for (int maxLength : {LOG_STAMP_LENGTH, GREETING_STAMP_LENGTH}) {
    std::string stamp = Stamp(maxLength);
    EXPECT_EQ(stamp.size(), 24u) << stamp;
    EXPECT_EQ(stamp.back(), ' ') << stamp;
    std::smatch match;
    EXPECT_TRUE(std::regex_match(stamp, match, kStampWithZone)) << stamp;
  }
}

TEST_F(TimeStampTest, CutsAtAnyLength) {
  UseZone("EST5EDT");
  EXPECT_EQ(Stamp(0), "");
  EXPECT_EQ(Stamp(1).size(), 1u);
  EXPECT_EQ(Stamp(4).substr(3), ",");
  EXPECT_EQ(Stamp(26).size(), 26u);
  EXPECT_EQ(Stamp(27).size(), 27u);
  EXPECT_EQ(Stamp(200).size(), 27u);
  char buffer[4] = "abc";
  EXPECT_EQ(FormatTimeStamp(buffer, -3), 0);
  EXPECT_STREQ(buffer, "");
}

TEST_F(TimeStampTest, FallsBackOnAsctimeWhenNothingFits) {
  // A zone name too long for the 256-byte work buffer: strftime yields
  // nothing, and the stamp is asctime's text without its line feed.
  std::string tz = "<" + std::string(240, 'A') + ">5";
  UseZone(tz.c_str());
  const std::regex asctimeForm(
      "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
      "[ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}");
  std::string stamp = Stamp(GREETING_STAMP_LENGTH);
  EXPECT_TRUE(std::regex_match(stamp, asctimeForm)) << stamp;
  EXPECT_EQ(Stamp(LOG_STAMP_LENGTH), stamp);
  EXPECT_EQ(Stamp(10), stamp.substr(0, 10));
}

TEST_F(TimeStampTest, AsctimeTextOfTheLayer) {
  UseZone("EST5EDT");
  EXPECT_STREQ(platform::asctime(platform::localtime(&kFriday17Dec1993At092205Est)),
               "Fri Dec 17 09:22:05 1993\n");
  EXPECT_EQ(platform::asctime(nullptr), nullptr);
  EXPECT_EQ(platform::localtime(nullptr), nullptr);
}

}  // namespace
