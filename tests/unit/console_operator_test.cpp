// The console operator: log lines on standard output with control bytes
// escaped, alerts echoed on standard error, title and bell only on a
// terminal, and the viewer with its failures.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/catalogue.h"
#include "engine/event_log.h"
#include "engine/globals.h"
#include "platform/operator_backend.h"
#include "platform/windowing.h"
#include "support/captured_output.h"

using testsupport::CapturedOutput;

namespace {

using platform::HWND;

platform::LRESULT QuietDialogProc(HWND, platform::UINT, platform::WPARAM, platform::LPARAM) {
  return 0;
}

class ConsoleOperatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::UseConsoleOperator();
    mainDialog = 0;  // no dialog until a test makes one; the state guard puts back another's
    savedThreshold_ = logThreshold;
    logThreshold = 0;
    LoadText(TEXT_CAPTION, programCaption, CAPTION_SIZE);
    folder_ = std::filesystem::temp_directory_path() /
              ("tavrin-console-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
  }

  void TearDown() override {
    if (dialog_ != 0) platform::DestroyWindow(dialog_);
    mainDialog = 0;
    logThreshold = savedThreshold_;
    std::filesystem::remove_all(folder_);
  }

  void MakeDialog() {
    dialog_ = platform::CreateDialogParamA(0, "DLGTAVRIN", 0, &QuietDialogProc, 0);
    ASSERT_NE(dialog_, 0u);
    mainDialog = dialog_;
  }

  std::string WriteFile(const std::string& name, const std::string& bytes) {
    std::string path = (folder_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  HWND dialog_ = 0;
  std::filesystem::path folder_;

 private:
  int savedThreshold_ = 0;
};

TEST_F(ConsoleOperatorTest, DialogCountsAsMinimizedOnceItExists) {
  EXPECT_TRUE(platform::OperatorIsConsole());
  EXPECT_FALSE(platform::IsIconic(0));
  ASSERT_NO_FATAL_FAILURE(MakeDialog());
  EXPECT_TRUE(platform::IsIconic(dialog_));
  platform::DestroyWindow(dialog_);
  EXPECT_FALSE(platform::IsIconic(dialog_));
  dialog_ = 0;
}

TEST_F(ConsoleOperatorTest, LogLinesAreEscapedOnStandardOutput) {
  ASSERT_NO_FATAL_FAILURE(MakeDialog());
  struct Case {
    std::string line;
    std::string shown;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"\x1b[2J\x1b]0;owned\x07", "\\x1B[2J\\x1B]0;owned\\x07"},
      {"tab\there, cr\rlf\n", "tab\\x09here, cr\\x0Dlf\\x0A"},
      {"back\\slash c:\\mail.txt", "back\\slash c:\\mail.txt"},
      {"del \x7f c1 \x80\x9b\x9f", "del \\x7F c1 \\x80\\x9B\\x9F"},
      {"accents \xe9\xe8\xa0\xff alone", "accents \\xE9\\xE8\\xA0\\xFF alone"},
      {"\x01\x1f", "\\x01\\x1F"},
  };
  for (const Case& test : cases) {
    CapturedOutput out(STDOUT_FILENO);
    LogEvent(2, TEXT_TRACE_IN, test.line.c_str());
    EXPECT_EQ(out.Text(), ">" + test.shown + "\n") << test.shown;
  }
  CapturedOutput out(STDOUT_FILENO);
  AddLogLine("Message from: a\x1b  to: b");
  EXPECT_EQ(out.Text(), "Message from: a\\x1B  to: b\n");
}

static void Show(const char* line) { platform::ConsoleOperator().AddLogLine(0, line); }

// Byte strings a client may send, as the console shows them: well-formed
// UTF-8 as it is, everything else (and every control, C1 in UTF-8 included)
// as \xHH.
TEST_F(ConsoleOperatorTest, Utf8PassesAndEverythingElseIsEscaped) {
  ASSERT_NO_FATAL_FAILURE(MakeDialog());
  struct Case {
    const char* what;
    std::string line;
    std::string shown;
  };
  const std::string a125(125, 'a');
  const Case cases[] = {
      {"ascii", "MAIL FROM:<a@b>", "MAIL FROM:<a@b>"},
      {"utf-8 letters", "J\xc3\xbcrgen \xe2\x82\xac \xf0\x9f\x98\x80",
       "J\xc3\xbcrgen \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"no-break space", "\xc2\xa0", "\xc2\xa0"},
      {"windows-1252", "J\xfcrgen \x80", "J\\xFCrgen \\x80"},
      {"overlong", "\xc0\xaf \xe0\x80\xaf \xf0\x80\x80\xaf",
       "\\xC0\\xAF \\xE0\\x80\\xAF \\xF0\\x80\\x80\\xAF"},
      {"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80 \xf5\x80", "\\xF4\\x90\\x80\\x80 \\xF5\\x80"},
      {"c1 in utf-8",
       "\xc2\x9b"
       "31m \xc2\x80\xc2\x9f",
       "\\xC2\\x9B31m \\xC2\\x80\\xC2\\x9F"},
      {"c1 alone",
       "\x9b"
       "31m",
       "\\x9B31m"},
      {"c0 and del", "\x1b[2J\x07\x7f", "\\x1B[2J\\x07\\x7F"},
      {"cut sequence", "ab\xe2\x82", "ab\\xE2\\x82"},
      {"lone continuation", "\x80\xbf", "\\x80\\xBF"},
      // ">" and 125 letters leave room for one byte of the euro sign.
      {"cut at the log limit", a125 + "\xe2\x82\xac", a125 + "\\xE2"},
      {"whole at the log limit", std::string(123, 'a') + "\xe2\x82\xac",
       std::string(123, 'a') + "\xe2\x82\xac"},
  };
  for (const Case& test : cases) {
    CapturedOutput out(STDOUT_FILENO);
    LogEvent(2, TEXT_TRACE_IN, test.line.c_str());
    EXPECT_EQ(out.Text(), ">" + test.shown + "\n") << test.what;
  }
}

// Runs of plain bytes are looked at several at a time: every byte value, at
// every place within such a group and past it, is escaped or kept alone.
TEST_F(ConsoleOperatorTest, EveryByteIsEscapedWhereverItStands) {
  CapturedOutput out(STDOUT_FILENO);
  std::string expected;
  for (int value = 1; value < 256; ++value) {
    const auto c = static_cast<unsigned char>(value);
    // A byte above 0x7F alone is no UTF-8 sequence: escaped like a control.
    const bool escaped = c < 0x20 || c >= 0x7F;
    char shown[5];
    std::snprintf(shown, sizeof shown, "\\x%02X", c);
    for (std::size_t before = 0; before < 18; ++before) {
      const std::string head(before, 'a');
      std::string tail;
      std::string tailShown;
      for (std::size_t i = 0; i < before % 11; ++i) {
        tail += i % 2 == 0 ? "\xc3\xbc" : "\xff";  // a letter in UTF-8, a stray byte
        tailShown += i % 2 == 0 ? "\xc3\xbc" : "\\xFF";
      }
      Show((head + static_cast<char>(c) + tail).c_str());
      expected += head + (escaped ? std::string(shown) : std::string(1, static_cast<char>(c))) +
                  tailShown + "\n";
    }
  }
  EXPECT_TRUE(out.Text() == expected) << "the output differs from the escaped lines";
}

// The lines of dispatched events are held past their handler's return and
// written once per turn of the loop; any other output of the console, or a
// line logged outside an event, writes them first.
TEST_F(ConsoleOperatorTest, HeldLinesAreWrittenBeforeAnyOtherOutput) {
  CapturedOutput out(STDOUT_FILENO);
  platform::HoldOperatorOutput();
  Show("first\x01");
  platform::HoldOperatorOutput();  // a nested loop's event
  Show("nested");
  platform::ReleaseOperatorOutput();
  EXPECT_EQ(out.Text(), "") << "held past the nested event's end";
  platform::WriteOperatorOutput();
  EXPECT_EQ(out.Text(), "first\\x01\nnested\n") << "the loop's turn ends";
  Show(std::string(100000, 'x').c_str());  // more than the buffer holds
  platform::ConsoleOperator().EchoAlert("alert");
  EXPECT_EQ(out.Text(), "first\\x01\nnested\n" + std::string(100000, 'x') + "\n")
      << "written before the alert";
  Show("last");
  platform::ReleaseOperatorOutput();
  EXPECT_EQ(out.Text().substr(out.Text().size() - 2), "x\n") << "held past the event's end";
  Show("outside");
  EXPECT_EQ(out.Text().substr(out.Text().size() - 13), "last\noutside\n")
      << "no event: at once, after what was held";
}

// In the message loop: lines of the events of one turn wait for the loop to
// look at the reactor again (here, to wait for a timer), and the loop's end
// writes those of its last turn.
namespace looped {
constexpr platform::UINT kLogOne = platform::WM_USER + 1;
constexpr std::uintptr_t kTimer = 7;
const CapturedOutput* out;
std::string seen[4];
int events;

platform::LRESULT Procedure(HWND window, platform::UINT message, platform::WPARAM wParam,
                            platform::LPARAM) {
  if (message == kLogOne) {
    seen[events++] = out->Text();
    Show(("line " + std::to_string(wParam)).c_str());
  } else if (message == platform::WM_TIMER) {
    seen[events++] = out->Text();
    platform::KillTimer(window, kTimer);
    Show("timer");
    platform::PostQuitMessage(0);
  }
  return 0;
}
}  // namespace looped

TEST_F(ConsoleOperatorTest, LinesOfATurnOfTheLoopAreWrittenTogether) {
  CapturedOutput out(STDOUT_FILENO);
  looped::out = &out;
  looped::events = 0;
  HWND window = platform::CreateProcedureWindow(&looped::Procedure, 0);
  ASSERT_NE(window, 0u);
  for (platform::WPARAM i = 1; i <= 3; ++i) {
    ASSERT_TRUE(platform::PostMessageA(window, looped::kLogOne, i, 0));
  }
  ASSERT_NE(platform::SetTimer(window, looped::kTimer, 1, nullptr), 0u);
  platform::MSG message;
  while (platform::GetMessageA(&message, 0, 0, 0) > 0) platform::DispatchMessageA(&message);
  platform::DestroyWindow(window);
  ASSERT_EQ(looped::events, 4);
  EXPECT_EQ(looped::seen[1], "") << "the second event: the first one's line is held";
  EXPECT_EQ(looped::seen[2], "");
  EXPECT_EQ(looped::seen[3], "line 1\nline 2\nline 3\n") << "written before the loop waited";
  EXPECT_EQ(out.Text(), "line 1\nline 2\nline 3\ntimer\n") << "the loop's end writes the rest";
}

// A program that ends from a handler (exit) still writes what it held; a
// child made by fork does not write its parent's lines a second time, even
// those of an event whose handler has returned.
TEST_F(ConsoleOperatorTest, HeldLinesAreWrittenAtExitOnlyByTheirOwner) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // The children end through exit, which is what is tested; the test
  // binary's own buffered output must not be written by them a second time.
  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ends[0]);
    dup2(ends[1], STDOUT_FILENO);
    platform::HoldOperatorOutput();
    Show("parent's line");
    platform::ReleaseOperatorOutput();
    platform::HoldOperatorOutput();
    pid_t grandchild = fork();
    if (grandchild == 0) std::exit(0);
    int status = 0;
    waitpid(grandchild, &status, 0);
    Show("at exit");
    std::exit(0);
  }
  close(ends[1]);
  std::string shown;
  char chunk[256];
  for (ssize_t got; (got = read(ends[0], chunk, sizeof chunk)) > 0;) {
    shown.append(chunk, static_cast<std::size_t>(got));
  }
  close(ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(shown, "parent's line\nat exit\n");
}

TEST_F(ConsoleOperatorTest, AlertIsALogLineAndEchoedOnStandardError) {
  ASSERT_NO_FATAL_FAILURE(MakeDialog());
  const std::regex stamped(
      "[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{2} [0-9:]{8} [^>]*> "
      "Couldn't open file c:\\\\mail.txt\n");
  {
    CapturedOutput out(STDOUT_FILENO);
    CapturedOutput err(STDERR_FILENO);
    Alert(TEXT_COULD_NOT_OPEN, "c:\\mail.txt");
    EXPECT_TRUE(std::regex_match(out.Text(), stamped)) << out.Text();
    EXPECT_EQ(err.Text(), out.Text());
  }
  // A "Debug" of 3 or more keeps it out of the log, not off standard error.
  logThreshold = 3;
  CapturedOutput out(STDOUT_FILENO);
  CapturedOutput err(STDERR_FILENO);
  Alert(TEXT_COULD_NOT_OPEN, "c:\\mail.txt");
  EXPECT_EQ(out.Text(), "");
  EXPECT_TRUE(std::regex_match(err.Text(), stamped)) << err.Text();
}

TEST_F(ConsoleOperatorTest, AlertBeforeTheDialogGoesToStandardError) {
  CapturedOutput out(STDOUT_FILENO);
  CapturedOutput err(STDERR_FILENO);
  Alert(TEXT_SOCKETS_VERSION);
  EXPECT_EQ(err.Text(), "Windows Sockets v1.1 not supported by your WINSOCK.DLL, Sorry!\n");
  // Standard output is no terminal here: no bell.
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(platform::MessageBoxA(0, "\x1b[1mbold", "TAVRIN", platform::MB_ICONEXCLAMATION),
            platform::IDOK);
  EXPECT_EQ(err.Text(),
            "Windows Sockets v1.1 not supported by your WINSOCK.DLL, Sorry!\n\\x1B[1mbold\n");
}

TEST_F(ConsoleOperatorTest, TitleAndBellOnlyReachATerminal) {
  ASSERT_NO_FATAL_FAILURE(MakeDialog());
  {
    CapturedOutput out(STDOUT_FILENO);
    platform::SetWindowTextA(dialog_, "TAVRIN v1.61 - Mail!");
    platform::MessageBeep(platform::MB_ICONEXCLAMATION);
    EXPECT_EQ(out.Text(), "");
  }
  char title[64];
  platform::GetWindowTextA(dialog_, title, sizeof title);
  EXPECT_STREQ(title, "TAVRIN v1.61 - Mail!");

  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  int savedOut = dup(STDOUT_FILENO);
  dup2(terminal, STDOUT_FILENO);
  platform::SetWindowTextA(dialog_, "TAVRIN v1.61\x1b");
  platform::MessageBeep(platform::MB_ICONEXCLAMATION);
  dup2(savedOut, STDOUT_FILENO);
  close(savedOut);
  close(terminal);
  std::string shown;
  char chunk[256];
  fcntl(master, F_SETFL, O_NONBLOCK);
  for (ssize_t got; (got = read(master, chunk, sizeof chunk)) > 0;)
    shown.append(chunk, static_cast<std::size_t>(got));
  close(master);
  EXPECT_EQ(shown, "\x1b]0;TAVRIN v1.61\\x1B\x07\x07");
}

TEST_F(ConsoleOperatorTest, ViewerShowsTheFileEscapedWithItsLines) {
  std::string path =
      WriteFile("TAVRIN1", "From: a\r\nSubject: \x1b[31mred\r\n\r\nbody \\ end\rx\r");
  CapturedOutput out(STDOUT_FILENO);
  platform::UINT result = platform::ConsoleOperator().ViewFile(path.c_str());
  EXPECT_GE(result, 32u);
  EXPECT_EQ(out.Text(), "From: a\nSubject: \\x1B[31mred\n\nbody \\ end\\x0Dx\\x0D\n");
}

// A sequence split between two reads of the file is one sequence; the
// viewer shows no file larger than the window's viewer does.
TEST_F(ConsoleOperatorTest, ViewerKeepsUtf8AcrossReadsAndHasALimit) {
  const std::string head(2047, 'a');
  std::string path = WriteFile("TAVRIN7", head + "\xe2\x82\xac\xc2\x9b\r\n\xe2\x82");
  {
    CapturedOutput out(STDOUT_FILENO);
    EXPECT_GE(platform::ConsoleOperator().ViewFile(path.c_str()), 32u);
    EXPECT_EQ(out.Text(), head + "\xe2\x82\xac\\xC2\\x9B\n\\xE2\\x82\n");
  }
  std::string large = WriteFile("TAVRIN8", std::string(platform::VIEWER_FILE_LIMIT + 1, 'v'));
  CapturedOutput out(STDOUT_FILENO);
  EXPECT_LT(platform::ConsoleOperator().ViewFile(large.c_str()), 32u);
  EXPECT_EQ(out.Text(), "");
}

TEST_F(ConsoleOperatorTest, ViewerOfAnEmptyFileShowsNothing) {
  std::string path = WriteFile("TAVRIN2", "");
  CapturedOutput out(STDOUT_FILENO);
  EXPECT_GE(platform::ConsoleOperator().ViewFile(path.c_str()), 32u);
  EXPECT_EQ(out.Text(), "");
}

TEST_F(ConsoleOperatorTest, ViewerFailsWithoutAFile) {
  CapturedOutput out(STDOUT_FILENO);
  EXPECT_LT(platform::ConsoleOperator().ViewFile((folder_ / "missing").c_str()), 32u);
  EXPECT_LT(platform::ConsoleOperator().ViewFile(folder_.c_str()), 32u);  // a folder
  EXPECT_EQ(out.Text(), "");
}

TEST_F(ConsoleOperatorTest, ViewerFailsWhenStandardOutputIsClosed) {
  std::string path = WriteFile("TAVRIN3", "line\r\n");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(STDOUT_FILENO);
    platform::UINT result = platform::ConsoleOperator().ViewFile(path.c_str());
    _exit(result < 32 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the viewer killed the process";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a closed standard output counted as shown";
}

// Started with standard output closed, the process must not let a file or
// socket take descriptor 1 (log lines would land in it), and the viewer must
// count as not started. The test runs itself again in a child for that.
constexpr char kClosedAtStartMark[] = "TAVRIN_TEST_STDOUT_CLOSED_AT_START";

TEST_F(ConsoleOperatorTest, StandardOutputClosedAtStartIsHeldAway) {
  std::string path = WriteFile("TAVRIN6", "line\r\n");
  if (std::getenv(kClosedAtStartMark) != nullptr) {
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GT(file, STDERR_FILENO);
    close(file);
    EXPECT_LT(platform::ConsoleOperator().ViewFile(path.c_str()), 32u);
    return;
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(STDOUT_FILENO);
    setenv(kClosedAtStartMark, "1", 1);
    std::string filter = "--gtest_filter=ConsoleOperatorTest.StandardOutputClosedAtStartIsHeldAway";
    char* arguments[] = {const_cast<char*>("tavrin_unit_tests"), filter.data(), nullptr};
    execv("/proc/self/exe", arguments);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ConsoleOperatorTest, ViewerFailsOnABrokenPipeAndTheProcessLives) {
  std::string path = WriteFile("TAVRIN4", "line\r\n");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGPIPE, SIG_DFL);
    int ends[2];
    if (pipe(ends) != 0) _exit(2);
    close(ends[0]);
    dup2(ends[1], STDOUT_FILENO);
    platform::UINT result = platform::ConsoleOperator().ViewFile(path.c_str());
    LogEvent(2, TEXT_TRACE_IN, "still alive");
    _exit(result < 32 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "SIGPIPE ended the process";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a broken pipe counted as shown";
}

TEST_F(ConsoleOperatorTest, WinExecKnowsOnlyTheViewer) {
  std::string path = WriteFile("TAVRIN5", "hello\r\n");
  CapturedOutput out(STDOUT_FILENO);
  EXPECT_EQ(platform::WinExec(("calc " + path).c_str(), platform::SW_SHOW), 2u);
  EXPECT_EQ(platform::WinExec(("notepadx " + path).c_str(), platform::SW_SHOW), 2u);
  EXPECT_EQ(platform::WinExec("notepad", platform::SW_SHOW), 2u);
  EXPECT_EQ(platform::WinExec("notepad ", platform::SW_SHOW), 2u);
  EXPECT_EQ(platform::WinExec(nullptr, platform::SW_SHOW), 2u);
  EXPECT_EQ(out.Text(), "");
  EXPECT_GE(platform::WinExec(("notepad " + path).c_str(), platform::SW_SHOW), 32u);
  EXPECT_EQ(out.Text(), "hello\n");
  EXPECT_LT(platform::WinExec(("notepad " + path + ".gone").c_str(), platform::SW_SHOW), 32u);
}

TEST_F(ConsoleOperatorTest, HasNoChooser) {
  char file[144] = "c:\\mail.txt";
  platform::OPENFILENAMEA chooser;
  chooser.lpstrFile = file;
  chooser.nMaxFile = sizeof file;
  EXPECT_EQ(platform::GetOpenFileNameA(&chooser), platform::FALSE);
  EXPECT_STREQ(file, "c:\\mail.txt");
}

}  // namespace
