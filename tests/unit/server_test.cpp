/*
 * Runs the server's start-up, shutdown and port reading against settings files in temporary
 * folders, then checks the globals, the main dialog's fields and the log. Each test that calls
 * InitServer builds a ConsoleServer first and then sets listenPort, because the listener is
 * started inside that call. The two helpers read mainDialog, so they are used only after
 * InitServer has returned 0.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/connection.h"
#include "engine/globals.h"
#include "net/listener.h"
#include "platform/operator_ui.h"
#include "shell/dialogs.h"
#include "shell/server.h"
#include "support/console_operator.h"
#include "support/temp_dir.h"

using namespace testsupport;

namespace {

std::string FieldText(int item) {
  char text[256] = {};
  platform::GetDlgItemTextA(mainDialog, item, text, sizeof text);
  return text;
}

// Gives 0 when neither button is checked, which matches no expected ID, so a dialog left unset
// fails the comparison.
int CheckedLoggingButton() {
  if (platform::IsDlgButtonChecked(mainDialog, IDC_NORMAL_LOGGING) == platform::BST_CHECKED) {
    return IDC_NORMAL_LOGGING;
  }
  if (platform::IsDlgButtonChecked(mainDialog, IDC_DEBUG_LOGGING) == platform::BST_CHECKED) {
    return IDC_DEBUG_LOGGING;
  }
  return 0;
}

struct SettingsCase {
  const char* name;
  bool writeFile;  // false: no settings file at all
  std::string iniText;
  // The threshold is kept as read, while the button shows only two states: 0 checks normal
  // logging, and 2 and 5 both check debug logging. Without a Debug key the threshold is 2.
  int threshold;
  int button;
  std::string mail;
};

TEST(InitServer, ReadsTheSettingsAfterTheListener) {
  // Longer than the mail path may be: of the 200 characters 143 are kept, which with the ending
  // NUL fill the 144 bytes the chooser is told of.
  const std::string longPath(200, 'p');
  const SettingsCase cases[] = {
      {"no file", false, "", 2, IDC_DEBUG_LOGGING, "c:\\mail.txt"},
      {"empty section", true, "[Tavrin]\n", 2, IDC_DEBUG_LOGGING, "c:\\mail.txt"},
      {"debug 0", true, "[Tavrin]\nDebug=0\nMail=box.txt\n", 0, IDC_NORMAL_LOGGING, "box.txt"},
      {"debug 2", true, "[Tavrin]\nDebug=2\n", 2, IDC_DEBUG_LOGGING, "c:\\mail.txt"},
      {"debug 5", true, "[Tavrin]\nDebug=5\n", 5, IDC_DEBUG_LOGGING, "c:\\mail.txt"},
      {"long mail", true, "[Tavrin]\nMail=" + longPath + "\n", 2, IDC_DEBUG_LOGGING,
       std::string(143, 'p')},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir folder;
    const std::string ini = folder.File("tavrin.ini");
    if (c.writeFile) testsupport::WriteFile(folder.File("tavrin.ini"), c.iniText);
    ConsoleServer server;
    listenPort = FreePort();
    ASSERT_EQ(InitServer(ini.c_str()), 0);
    EXPECT_EQ(logThreshold, c.threshold);
    EXPECT_EQ(mailPath, c.mail);
    EXPECT_EQ(CheckedLoggingButton(), c.button);
    EXPECT_EQ(FieldText(IDC_MAIL_PATH_FIELD), c.mail);
    EXPECT_EQ(FieldText(IDC_HOST_NAME_FIELD), std::string(localHostName));
    // Reading writes nothing, and makes no file.
    EXPECT_EQ(testsupport::FileExists(folder.File("tavrin.ini")), c.writeFile);
    // Compared as whole text, so even a rewrite that kept the same settings in another layout
    // would show.
    if (c.writeFile) {
      EXPECT_EQ(testsupport::ReadFile(folder.File("tavrin.ini")), c.iniText);
    }
  }
}

// Format and Sync are switches: 1 turns them on; a missing key, 0, and any
// other value (a bad one) leave them off.
TEST(InitServer, ReadsFormatAndSyncAsSwitches) {
  struct Case {
    const char* lines;
    int format;
    int sync;
  };
  // Key names match in any case and blanks around the equals sign are dropped. A value counts by
  // its leading number: "1x" reads as 1 and turns Format on, while "yes", 2 and -1 are not 1 and
  // leave the switch off.
  const Case cases[] = {
      {"", 0, 0},
      {"Format=1\nSync=1\n", 1, 1},
      {"format = 1\nSYNC=0\n", 1, 0},
      {"Format=2\nSync=yes\n", 0, 0},
      {"Format=1x\nSync=-1\n", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    testsupport::TempDir folder;
    const std::string ini = folder.File("tavrin.ini");
    testsupport::WriteFile(
        ini, std::string("[Tavrin]\nMail=") + folder.File("mail.txt") + "\n" + c.lines);
    ConsoleServer server;
    listenPort = FreePort();
    ASSERT_EQ(InitServer(ini.c_str()), 0);
    EXPECT_EQ(mailboxFormat, c.format);
    EXPECT_EQ(syncMailbox, c.sync);
  }
  // The last case leaves mailboxFormat at 1, so both globals are put back for whatever test runs
  // next in this process.
  mailboxFormat = MAILBOX_FORMAT_RECORD;
  syncMailbox = 0;
}

TEST(InitServer, FillsTheChooser) {
  ConsoleServer server;
  listenPort = FreePort();
  // The folder does not exist, so this also shows that start-up succeeds without a settings file.
  ASSERT_EQ(InitServer("no-such-folder/tavrin.ini"), 0);
  EXPECT_EQ(pathChooser.lStructSize, sizeof(platform::OPENFILENAMEA));
  EXPECT_EQ(pathChooser.hwndOwner, mainDialog);
  EXPECT_EQ(pathChooser.hInstance, programInstance);
  // This compares addresses, not text, as do the checks of lpstrFile and lpstrTitle: the structure
  // must point at the global buffers themselves, so that a path picked in the chooser lands
  // directly in mailPath.
  EXPECT_EQ(pathChooser.lpstrFilter, chooserFilter);
  EXPECT_STREQ(chooserFilter, "SMTP Mail files(*.DAT;*.SMT)");
  EXPECT_EQ(pathChooser.nFilterIndex, 2u);
  EXPECT_EQ(pathChooser.lpstrCustomFilter, nullptr);
  EXPECT_EQ(pathChooser.lpstrFile, mailPath);
  EXPECT_EQ(pathChooser.nMaxFile, 144u);
  EXPECT_EQ(pathChooser.lpstrFileTitle, nullptr);
  EXPECT_EQ(pathChooser.lpstrInitialDir, nullptr);
  EXPECT_EQ(pathChooser.lpstrTitle, programCaption);
  EXPECT_EQ(pathChooser.Flags, 0xA000u);
  EXPECT_EQ(pathChooser.lpstrDefExt, nullptr);
}

// A listener that cannot start leaves the settings unread.
TEST(InitServer, FailedListenerReadsNothing) {
  testsupport::TempDir folder;
  testsupport::WriteFile(folder.File("tavrin.ini"), "[Tavrin]\nDebug=7\nMail=elsewhere.txt\n");
  ConsoleServer server;
  const int holder = ListenOn(0);
  listenPort = FreePort();
  CloseDescriptor(holder);
  // Holding the port before InitServer runs is what makes its listener fail; the assertion makes
  // sure it really is held.
  const int taken = ListenOn(listenPort);
  ASSERT_GE(taken, 0);
  EXPECT_EQ(InitServer(folder.File("tavrin.ini").c_str()), 1);
  // Neither the file's 7 nor the default 2 was applied, and mailPath has not even received its
  // default.
  EXPECT_EQ(logThreshold, 0);
  EXPECT_STREQ(mailPath, "");
  EXPECT_EQ(socketWindow, 0u);
  CloseDescriptor(taken);
}

TEST(ShutdownServer, ClosesOnlyTheListener) {
  ConsoleServer server;
  listenPort = FreePort();
  ASSERT_EQ(InitServer("no-such-folder/tavrin.ini"), 0);
  const int client = ConnectLoopback(listenPort);
  ASSERT_GE(client, 0);
  // The listener has a record of its own, so a count of 2 means the client has been accepted. A
  // loopback connect can succeed before that, hence the pumping.
  ASSERT_TRUE(PumpUntil([] { return ConnectionCount() == 2; }));
  const int before = LogCount();
  ShutdownServer();
  EXPECT_EQ(socketWindow, 0u);
  EXPECT_EQ(connectionList, nullptr);
  // The listener's close line names no peer.
  EXPECT_NE(LogSince(before).find(">  Disconnected!"), std::string::npos) << LogSince(before);
  // Listening on the same port again proves that the listener's socket was released, although the
  // client's end is still open.
  const int again = ListenOn(listenPort);
  EXPECT_GE(again, 0);
  CloseDescriptor(again);
  ShutdownServer();  // again: only the socket library's end
  CloseDescriptor(client);
}

struct PortCase {
  const char* iniText;
  // Decides which result is checked: port when true, raw when false.
  bool good;
  int port;
  const char* raw;
};

TEST(ReadPortSetting, WholeNumbersFromOneTo65535) {
  // A missing key, or one in another section, is good and gives port 0, meaning none was set. A
  // written 0 is refused, so the two cannot be confused. An empty value is refused too, with empty
  // raw text. Leading zeros stay decimal (00025 is 25), signs and inner blanks are refused, and a
  // number too long for an int is handed back as written.
  const PortCase cases[] = {
      {"[Tavrin]\nDebug=2\n", true, 0, ""},
      {"[Other]\nPort=abc\n", true, 0, ""},
      {"[Tavrin]\nPort=2525\n", true, 2525, ""},
      {"[Tavrin]\nport = 1 \n", true, 1, ""},
      {"[Tavrin]\nPort=65535\n", true, 65535, ""},
      {"[Tavrin]\nPort=00025\n", true, 25, ""},
      {"[Tavrin]\nPort=abc\n", false, 0, "abc"},
      {"[Tavrin]\nPort=0\n", false, 0, "0"},
      {"[Tavrin]\nPort=65536\n", false, 0, "65536"},
      {"[Tavrin]\nPort=70000\n", false, 0, "70000"},
      {"[Tavrin]\nPort=25x\n", false, 0, "25x"},
      {"[Tavrin]\nPort=-25\n", false, 0, "-25"},
      {"[Tavrin]\nPort=+25\n", false, 0, "+25"},
      {"[Tavrin]\nPort=2 5\n", false, 0, "2 5"},
      {"[Tavrin]\nPort=\n", false, 0, ""},
      {"[Tavrin]\nPort=99999999999999999999999\n", false, 0, "99999999999999999999999"},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.iniText);
    testsupport::TempDir folder;
    testsupport::WriteFile(folder.File("tavrin.ini"), c.iniText);
    // Starts at a value no case expects, so a call that returns true without setting the port is
    // caught.
    int port = -1;
    char raw[RAW_PORT_SIZE];
    EXPECT_EQ(ReadPortSetting(folder.File("tavrin.ini").c_str(), &port, raw), c.good);
    if (c.good) {
      EXPECT_EQ(port, c.port);
    } else {
      EXPECT_STREQ(raw, c.raw);
    }
  }
  int port = -1;
  char raw[RAW_PORT_SIZE];
  EXPECT_TRUE(ReadPortSetting("no-such-folder/tavrin.ini", &port, raw));
  EXPECT_EQ(port, 0);
}

// Without a previous instance detected nothing stops start-up; with one, the
// alert is the only thing done.
TEST(WinMain, PreviousInstanceEndsAtOnce) {
  mainDialog = 0;  // as in a fresh process; the state guard puts back another test's dialog
  // The second argument is the previous instance; nonzero takes the early way out, and mainDialog
  // still being 0 afterwards shows that no dialog was made.
  EXPECT_EQ(WinMain(1, 1, "", platform::SW_SHOWNORMAL), 0);
  EXPECT_EQ(mainDialog, 0u);
  EXPECT_STREQ(programCaption, "TAVRIN");
}

}  // namespace
