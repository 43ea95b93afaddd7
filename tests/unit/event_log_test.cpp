// The event log and alerts, through the real operator layer with a back end
// double that records what the operator would see (a box, a beep, a line).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "engine/catalogue.h"
#include "engine/event_log.h"
#include "engine/globals.h"
#include "platform/windowing.h"
#include "support/recording_backend.h"

using testsupport::RecordingBackend;

namespace {

using platform::HWND;

// Answers 0 to every message, so the dialog serves only as the holder of the list item that the
// tests fill and read back.
platform::LRESULT QuietDialogProc(HWND, platform::UINT, platform::WPARAM, platform::LPARAM) {
  return 0;
}

// The `[^>]*` takes whatever follows the clock up to the first `>`, so group 1 starts right after
// the stamp even when the text itself begins with `>`: "Mon, 05 Jan 98 10:20:30 X> >abc" gives
// ">abc".
const std::regex kStampedLine(
    "[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{2} [0-9:]{8} [^>]*> (.*)");

// The log works on globals (threshold, caption, main dialog), so the fixture saves or resets them
// around each test. Without that, one test's threshold would decide what the next one logs.
class EventLogTest : public ::testing::Test {
 protected:
  // The old threshold and caption are saved before they are overwritten. Threshold 0 lets level 0
  // and up through, and the recorder is cleared last so that nothing seen during the setup counts
  // in a test.
  void SetUp() override {
    ASSERT_FALSE(platform::OperatorIsConsole());
    savedThreshold_ = logThreshold;
    std::memcpy(savedCaption_, programCaption, sizeof savedCaption_);
    LoadText(TEXT_CAPTION, programCaption, CAPTION_SIZE);
    logThreshold = 0;
    dialog_ = platform::CreateDialogParamA(0, "DLGTAVRIN", 0, &QuietDialogProc, 0);
    ASSERT_NE(dialog_, 0u);
    mainDialog = dialog_;
    backend_.seen.clear();
  }

  void TearDown() override {
    // TearDown also runs when an assertion stopped SetUp, so there may be no dialog to destroy.
    if (dialog_ != 0) platform::DestroyWindow(dialog_);
    mainDialog = 0;
    logThreshold = savedThreshold_;
    std::memcpy(programCaption, savedCaption_, sizeof savedCaption_);
  }

  // Asks through the global mainDialog, not dialog_, so a test that clears the global must put it
  // back before counting.
  static int Count() {
    return static_cast<int>(platform::SendDlgItemMessageA(mainDialog, platform::LOG_LIST_ITEM,
                                                          platform::LB_GETCOUNT, 0, 0));
  }

  static std::string Line(int index) {
    char buffer[256];
    // A negative length is the list's error answer and leaves no text in the buffer, hence the
    // "(none)". LastLine asks for index -1 when the list is empty.
    auto length = platform::SendDlgItemMessageA(
        mainDialog, platform::LOG_LIST_ITEM, platform::LB_GETTEXT,
        static_cast<platform::WPARAM>(index), reinterpret_cast<platform::LPARAM>(buffer));
    return length < 0 ? std::string("(none)") : std::string(buffer);
  }

  static std::string LastLine() { return Line(Count() - 1); }

  // The text of a stamped line after "STAMP> "; "(unstamped)" when it has none.
  static std::string AfterStamp(const std::string& line) {
    std::smatch match;
    // An unmatched line is kept whole behind the marker, so a failed comparison shows what was
    // really logged.
    return std::regex_match(line, match, kStampedLine) ? match[1].str() : "(unstamped) " + line;
  }

  RecordingBackend backend_;
  HWND dialog_ = 0;

 private:
  int savedThreshold_ = 0;
  char savedCaption_[CAPTION_SIZE] = {};
};

// The level is the low three bits of the flags, and a line is kept when its level is at least the
// threshold. Flags 10 are 8 + 2, thus level 2: dropped at threshold 3, although 10 itself is
// larger. Flags 15 are level 7 and pass.
TEST_F(EventLogTest, ThresholdDropsLowerLevels) {
  struct Case {
    int threshold;
    int flags;
    bool logged;
  };
  const Case cases[] = {
      {0, 2, true},  {1, 2, true},  {2, 2, true},   {3, 2, false},   {0, 10, true},
      {1, 10, true}, {2, 10, true}, {3, 10, false}, {3, 7, true},    {3, 15, true},
      {1, 0, false}, {-1, 0, true}, {8, 7, false},  {2, 0x12, true}, {3, 0x13, true},
  };
  for (const Case& test : cases) {
    logThreshold = test.threshold;
    // The list keeps growing from case to case, so each case compares with the count just before
    // its own call.
    int before = Count();
    LogEvent(test.flags, TEXT_CONNECTION_FROM, "client.example");
    EXPECT_EQ(Count(), before + (test.logged ? 1 : 0))
        << "threshold " << test.threshold << " flags " << test.flags;
  }
}

TEST_F(EventLogTest, StampBitChoosesTheLineForm) {
  LogEvent(2, TEXT_TRACE_IN, "HELO there");
  EXPECT_EQ(LastLine(), ">HELO there");
  // 10 is level 2 plus the stamp bit 8; the plain 2 above gives the bare text.
  LogEvent(10, TEXT_DISCONNECTED, "client.example");
  EXPECT_EQ(AfterStamp(LastLine()), "client.example Disconnected!") << LastLine();
  // The other bits mean nothing: 0x12 is level 2 without a stamp.
  LogEvent(0x12, TEXT_TRACE_OUT, "250 Ok");
  EXPECT_EQ(LastLine(), "<250 Ok");
  // Ordinary events only fill the list: no box, beep or echo.
  EXPECT_TRUE(backend_.seen.empty());
}

TEST_F(EventLogTest, ValuesAreNotFormats) {
  // The value must be inserted as text. If it were used as a format, `%s` and `%n` would read or
  // write through arguments that were never passed.
  LogEvent(2, TEXT_TRACE_IN, "%s %d %n %%");
  EXPECT_EQ(LastLine(), ">%s %d %n %%");
  // A missing value counts as empty, which leaves just the mark of the text.
  LogEvent(2, TEXT_TRACE_IN);
  EXPECT_EQ(LastLine(), ">");
}

TEST_F(EventLogTest, TextlessNumberLogsNothing) {
  // The stamp bit is set here, and still no line holding only a stamp appears.
  LogEvent(10, 518, "x");
  LogEvent(2, 9999, "x");
  LogEvent(2, -1, "x");
  EXPECT_EQ(Count(), 0);
}

TEST_F(EventLogTest, LongLinesAreCutTo127) {
  std::string trace(2047, 'x');
  LogEvent(2, TEXT_TRACE_IN, trace.c_str());
  ASSERT_EQ(Count(), 1);
  // The limit covers the whole line: the `>` and 126 letters make 127.
  EXPECT_EQ(LastLine(), ">" + std::string(126, 'x'));
  LogEvent(10, TEXT_TRACE_IN, trace.c_str());
  ASSERT_EQ(Count(), 2);
  std::string stamped = LastLine();
  // The stamp counts towards the 127 as well, so a stamped line keeps less of its text.
  EXPECT_EQ(stamped.size(), 127u);
  EXPECT_EQ(AfterStamp(stamped).substr(0, 2), ">x") << stamped;
}

// The event that finds the list full is not listed itself: the list is emptied and holds only the
// reset line, which is stamped even when that event was not.
TEST_F(EventLogTest, PassingThousandLinesLeavesTheResetLineAlone) {
  const std::string reset = "Reset Log - over 1000 lines";
  struct Case {
    const char* name;
    int fillFlags;
    int directLines;  // of the 1000, added by AddLogLine
    int lastFlags;
  };
  const Case cases[] = {
      {"stamped", 10, 0, 10},
      {"unstamped", 2, 0, 2},
      {"stamped fill, unstamped last", 10, 0, 2},
      {"with direct lines", 2, 300, 2},
  };
  for (const Case& test : cases) {
    // The case before leaves two lines behind, so each one starts from an empty list.
    platform::SendDlgItemMessageA(mainDialog, platform::LOG_LIST_ITEM, platform::LB_RESETCONTENT, 0,
                                  0);
    // With 300 direct lines, 700 events fill the rest; both kinds count towards the limit.
    for (int i = 0; i < LOG_LIST_LIMIT - test.directLines; ++i)
      LogEvent(test.fillFlags, TEXT_TRACE_IN, "fill");
    for (int i = 0; i < test.directLines; ++i) AddLogLine("Message from: a  to: b");
    ASSERT_EQ(Count(), LOG_LIST_LIMIT) << test.name;
    LogEvent(test.lastFlags, TEXT_TRACE_IN, "the 1001st");
    ASSERT_EQ(Count(), 1) << test.name;
    EXPECT_EQ(AfterStamp(LastLine()), reset) << test.name << ": " << LastLine();
    LogEvent(2, TEXT_TRACE_IN, "next");
    EXPECT_EQ(Count(), 2) << test.name;
    EXPECT_EQ(LastLine(), ">next") << test.name;
  }
}

TEST_F(EventLogTest, DirectLinesKeepTheBoundToo) {
  // With a high threshold only the spool step's direct lines arrive; the
  // list must still not grow past its limit.
  logThreshold = 5;
  for (int i = 0; i < LOG_LIST_LIMIT; ++i) AddLogLine("Message from: a  to: b");
  EXPECT_EQ(Count(), LOG_LIST_LIMIT);
  AddLogLine("Message from: c  to: d");
  // The line that met the full list is gone, and the reset line gets in although the threshold is
  // 5.
  ASSERT_EQ(Count(), 1);
  EXPECT_EQ(AfterStamp(LastLine()), "Reset Log - over 1000 lines");
}

TEST_F(EventLogTest, AlertWhileMinimizedBecomesAStampedLine) {
  backend_.minimized = true;
  // Alerts are logged at level 2: threshold 2 still lists them, while 3 in the next test does not.
  logThreshold = 2;
  Alert(TEXT_COULD_NOT_OPEN, "c:\\mail.txt");
  ASSERT_EQ(Count(), 1);
  std::string line = LastLine();
  EXPECT_EQ(AfterStamp(line), "Couldn't open file c:\\mail.txt") << line;
  // No box and no sound; the same line is echoed for the console.
  ASSERT_EQ(backend_.seen.size(), 1u);
  EXPECT_EQ(backend_.seen[0], "echo: " + line);
}

TEST_F(EventLogTest, HighThresholdCannotHideAMinimizedAlertsEcho) {
  backend_.minimized = true;
  logThreshold = 3;
  Alert(TEXT_FILE_ERROR, "c:\\mail.txt");
  // The threshold governs the list only; the echo is sent regardless.
  EXPECT_EQ(Count(), 0);
  ASSERT_EQ(backend_.seen.size(), 1u);
  // Skips the six characters of "echo: ".
  EXPECT_EQ(AfterStamp(backend_.seen[0].substr(6)), "File error on c:\\mail.txt");
}

TEST_F(EventLogTest, AlertWhileShownBeepsThenShowsTheBox) {
  backend_.minimized = false;
  Alert(TEXT_COULD_NOT_OPEN, "c:\\mail.txt");
  ASSERT_EQ(backend_.seen.size(), 2u);
  EXPECT_EQ(backend_.seen[0], "beep 48");
  EXPECT_EQ(backend_.seen[1], "box TAVRIN 48: Couldn't open file c:\\mail.txt");
  EXPECT_EQ(Count(), 0);
  // Restored again after being minimized: the box comes back.
  backend_.minimized = true;
  Alert(TEXT_COULD_NOT_OPEN, "a");
  backend_.minimized = false;
  // The window's state is looked at for each alert, not remembered from the last one.
  Alert(TEXT_COULD_NOT_OPEN, "b");
  EXPECT_EQ(backend_.seen.back(), "box TAVRIN 48: Couldn't open file b");
}

// Each box's loop runs a handler that alerts again (an accept reporting the
// last socket error): the boxes stop at the limit and the rest are log lines,
// so the nesting ends instead of overflowing the stack.
TEST_F(EventLogTest, AlertsRaisedInsideOpenBoxesStopNestingAtTheLimit) {
  int raised = 0;
  int deepest = 0;
  int depth = 0;
  constexpr int kAlerts = 1000;
  // Runs while a box is open. Its alert opens another box, which enters this handler again, until
  // the limit is reached. From then on Alert returns without a box, and the innermost loop uses up
  // the remaining alerts, so the outer loops find nothing left to raise.
  backend_.whileBoxOpen = [&] {
    ++depth;
    deepest = std::max(deepest, depth);
    while (raised < kAlerts) {
      ++raised;
      Alert(TEXT_COULD_NOT_OPEN, "c:\\mail.txt");
    }
    --depth;
  };
  // The first alert comes from outside the handler and is counted by hand, so the total is exactly
  // kAlerts.
  ++raised;
  Alert(TEXT_COULD_NOT_OPEN, "c:\\mail.txt");
  backend_.whileBoxOpen = nullptr;
  EXPECT_EQ(deepest, ALERT_BOX_LIMIT);
  int boxes = 0;
  int echoes = 0;
  for (const std::string& event : backend_.seen) {
    if (event.rfind("box ", 0) == 0) ++boxes;
    if (event.rfind("echo: ", 0) == 0) ++echoes;
  }
  EXPECT_EQ(boxes, ALERT_BOX_LIMIT);
  EXPECT_EQ(echoes, kAlerts - ALERT_BOX_LIMIT);
  // Fewer than 1000 lines, so the list does not reset and the count stays exact.
  EXPECT_EQ(Count(), kAlerts - ALERT_BOX_LIMIT);
  EXPECT_EQ(AfterStamp(LastLine()), "Couldn't open file c:\\mail.txt");
  // Once the boxes are closed, the next alert is a box again.
  backend_.seen.clear();
  Alert(TEXT_COULD_NOT_OPEN, "b");
  EXPECT_EQ(backend_.seen.back(), "box TAVRIN 48: Couldn't open file b");
}

TEST_F(EventLogTest, AlertTextIsCutTo127) {
  std::string path(300, 'p');
  Alert(TEXT_COULD_NOT_OPEN, path.c_str());
  ASSERT_EQ(backend_.seen.size(), 2u);
  // "Couldn't open file " has 19 characters, which leaves 108 of the 127 for the path. The "box
  // TAVRIN 48: " in front comes from the recorder and does not count.
  EXPECT_EQ(backend_.seen[1], "box TAVRIN 48: Couldn't open file " + std::string(127 - 19, 'p'));
}

TEST_F(EventLogTest, TextlessAlertDoesNothing) {
  for (bool minimized : {false, true}) {
    backend_.minimized = minimized;
    Alert(518);
    Alert(9999, "x");
  }
  EXPECT_TRUE(backend_.seen.empty());
  EXPECT_EQ(Count(), 0);
}

TEST_F(EventLogTest, WithoutTheWindowLinesAreLostAndAlertsAreBoxes) {
  mainDialog = 0;
  LogEvent(10, TEXT_CONNECTION_FROM, "x");
  AddLogLine("direct");
  backend_.minimized = true;  // no window: not minimized
  Alert(TEXT_INIT_ERROR);
  // Count needs the dialog back. It then finds nothing, so lines logged without a window are not
  // kept for later.
  mainDialog = dialog_;
  EXPECT_EQ(Count(), 0);
  ASSERT_EQ(backend_.seen.size(), 2u);
  EXPECT_EQ(backend_.seen[1], "box TAVRIN 48: TAVRIN initialization error");
}

}  // namespace
