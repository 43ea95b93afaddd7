/*
 * Sends window messages, mostly straight to MainDialogProc, and compares its answers with the
 * globals, the dialog's fields and the settings file. The procedure works on process-wide state
 * such as mailPath, logThreshold and settingsFile, so a test or its fixture sets what it relies on
 * before the message goes out. The first fixture runs on a console operator, which counts as
 * minimized and has no path chooser. The second uses a recording back end, makes the dialog and
 * then starts the server, to reach the chooser's answers and the restored window.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/globals.h"
#include "net/listener.h"
#include "platform/operator_ui.h"
#include "platform/sockets.h"
#include "platform/windowing.h"
#include "shell/dialogs.h"
#include "shell/operator_window.h"
#include "shell/server.h"
#include "support/console_operator.h"
#include "support/recording_backend.h"
#include "support/temp_dir.h"

using namespace testsupport;
using platform::LPARAM;
using platform::MAKELONG;
using platform::WPARAM;

namespace {

// Debug=5 is a value neither logging button sets, and the comment line would be lost if the file
// were written anew, so a stray write shows in the comparison.
constexpr char kSettings[] = "; kept as it is\n[Tavrin]\nDebug=5\nMail=c:\\box.txt\n";

// A console operator window with a settings file that no command must touch.
class OperatorWindowTest : public ::testing::Test {
 protected:
  // settingsFile is set to ini_'s own characters, so ini_ has to stay unchanged while the
  // procedure may use it; mailPath is an array and takes a copy.
  void SetUp() override {
    testsupport::WriteFile(folder_.File("tavrin.ini"), kSettings);
    ini_ = folder_.File("tavrin.ini");
    settingsFile = ini_.c_str();
    std::strcpy(mailPath, "c:\\box.txt");
  }

  platform::LRESULT Send(platform::UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    return MainDialogProc(mainDialog, message, wParam, lParam);
  }

  void ExpectNothingWritten() {
    EXPECT_EQ(testsupport::ReadFile(folder_.File("tavrin.ini")), kSettings);
    EXPECT_STREQ(mailPath, "c:\\box.txt");
  }

  // Members are destroyed from the last to the first, so server_ goes while the folder and the
  // string behind settingsFile still exist.
  testsupport::TempDir folder_;
  std::string ini_;
  ConsoleServer server_;
};

std::string FieldText(int item) {
  char text[256] = {};
  platform::GetDlgItemTextA(mainDialog, item, text, sizeof text);
  return text;
}

TEST_F(OperatorWindowTest, InitDialogFillsFromTheGlobals) {
  std::strcpy(localHostName, "mail.example.org");
  // 0 selects normal logging, while 2 and 5 both select debug. WM_INITDIALOG is sent again to the
  // live dialog for each level, so the button checked before must also be cleared.
  for (const int threshold : {0, 2, 5}) {
    SCOPED_TRACE(threshold);
    logThreshold = threshold;
    EXPECT_EQ(Send(platform::WM_INITDIALOG), 1);
    const int expected = threshold == 0 ? IDC_NORMAL_LOGGING : IDC_DEBUG_LOGGING;
    const int other = threshold == 0 ? IDC_DEBUG_LOGGING : IDC_NORMAL_LOGGING;
    EXPECT_EQ(platform::IsDlgButtonChecked(mainDialog, expected), platform::BST_CHECKED);
    EXPECT_EQ(platform::IsDlgButtonChecked(mainDialog, other), platform::BST_UNCHECKED);
    EXPECT_EQ(FieldText(IDC_MAIL_PATH_FIELD), "c:\\box.txt");
    EXPECT_EQ(FieldText(IDC_HOST_NAME_FIELD), "mail.example.org");
  }
}

TEST_F(OperatorWindowTest, LoggingButtonsSetOnlyTheThreshold) {
  logThreshold = 5;
  EXPECT_EQ(Send(platform::WM_COMMAND, IDC_NORMAL_LOGGING), 1);
  EXPECT_EQ(logThreshold, 0);
  EXPECT_EQ(Send(platform::WM_COMMAND, IDC_DEBUG_LOGGING), 1);
  EXPECT_EQ(logThreshold, 2);
  EXPECT_EQ(Send(platform::WM_COMMAND, IDC_NORMAL_LOGGING), 1);
  EXPECT_EQ(logThreshold, 0);
  ExpectNothingWritten();
}

// wParam is compared whole: a notification code in the high half, or another
// control, does nothing.
TEST_F(OperatorWindowTest, OtherCommandsDoNothing) {
  logThreshold = 5;
  // MAKELONG puts the control in the low half and the code in the high half, so with code 1 the
  // value is the control's number plus 65536 and no longer equals it.
  const WPARAM others[] = {0,
                           IDC_LOG_LIST,
                           IDC_MAIL_PATH_FIELD,
                           IDC_HOST_NAME_FIELD,
                           110,
                           static_cast<WPARAM>(MAKELONG(IDC_NORMAL_LOGGING, 1)),
                           static_cast<WPARAM>(MAKELONG(IDC_DEBUG_LOGGING, 5)),
                           static_cast<WPARAM>(MAKELONG(IDC_MAIL_PATH_BUTTON, 1))};
  for (const WPARAM wParam : others) {
    SCOPED_TRACE(wParam);
    EXPECT_EQ(Send(platform::WM_COMMAND, wParam), 0);
    EXPECT_EQ(logThreshold, 5);
  }
  ExpectNothingWritten();
}

// The console has no chooser: it fails, and nothing changes.
TEST_F(OperatorWindowTest, ChooserThatFailsChangesNothing) {
  listenPort = FreePort();
  ASSERT_EQ(InitServer(ini_.c_str()), 0);
  EXPECT_EQ(Send(platform::WM_COMMAND, IDC_MAIL_PATH_BUTTON), 1);
  EXPECT_EQ(FieldText(IDC_MAIL_PATH_FIELD), "c:\\box.txt");
  ExpectNothingWritten();
}

TEST_F(OperatorWindowTest, MinimizedPictureMessages) {
  // The console counts as minimized.
  ASSERT_TRUE(platform::IsIconic(mainDialog));
  EXPECT_EQ(Send(platform::WM_ERASEBKGND), 1);
  // Minimized but without a picture, both the drag query and the paint answer 0; setting the
  // property is what turns them to the icon and 1.
  platform::RemovePropA(mainDialog, ICON_PROPERTY);
  EXPECT_EQ(Send(platform::WM_QUERYDRAGICON), 0);
  EXPECT_EQ(Send(platform::WM_PAINT), 0);
  const platform::HICON icon = platform::LoadIconA(programInstance, IDI_MAILBOX_CLOSED);
  ASSERT_NE(icon, 0u);
  platform::SetPropA(mainDialog, ICON_PROPERTY, icon);
  EXPECT_EQ(Send(platform::WM_QUERYDRAGICON), static_cast<platform::LRESULT>(icon));
  EXPECT_EQ(Send(platform::WM_PAINT), 1);
}

TEST_F(OperatorWindowTest, MenuTimerAndOtherMessagesAnswerAsTheTableSays) {
  // The high half of lParam is 1 for the system menu and 0 for an ordinary one, whose position is
  // in the low half.
  EXPECT_EQ(Send(platform::WM_INITMENUPOPUP, 0, MAKELONG(0, 1)), 0);
  EXPECT_EQ(Send(platform::WM_INITMENUPOPUP, 0, MAKELONG(3, 0)), 0);
  EXPECT_EQ(Send(platform::WM_TIMER, NEW_MAIL_TIMER), 1);
  EXPECT_EQ(Send(platform::WM_NULL), 0);
  EXPECT_EQ(Send(platform::WM_USER + 7), 0);
  ExpectNothingWritten();
}

// The close request takes the server down and ends the loop with exit code 0.
TEST_F(OperatorWindowTest, CloseEndsTheLoopWithZero) {
  listenPort = FreePort();
  ASSERT_EQ(InitServer(ini_.c_str()), 0);
  ASSERT_TRUE(platform::PostMessageA(mainDialog, platform::WM_CLOSE, 0, 0));
  platform::MSG message;
  int result;
  int dispatched = 0;
  // GetMessageA gives 0 for WM_QUIT, whose wParam is the exit code checked below. If 1000 messages
  // go by without it, result is still positive and the check fails instead of looping on.
  while ((result = platform::GetMessageA(&message, 0, 0, 0)) > 0 && dispatched < 1000) {
    platform::DispatchMessageA(&message);
    ++dispatched;
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(message.wParam, 0u);
  EXPECT_FALSE(platform::IsWindow(mainDialog));
  EXPECT_EQ(socketWindow, 0u);
  // Listening on the same port again works only if the server has closed its own listener.
  const int again = ListenOn(listenPort);
  EXPECT_GE(again, 0);
  CloseDescriptor(again);
}

}  // namespace

// The window back end's side, played by the recording double: what a real
// window can show (restored, a chooser that answers, the system menu) and the
// console cannot.
namespace {

class WindowBackEndTest : public ::testing::Test {
 protected:
  // mailPath is not set here by hand; InitServer takes it from the Mail line of kSettings, as the
  // cancelled chooser's test expects.
  void SetUp() override {
    platform::WSADATA data;
    platform::WSAStartup(0x0101, &data);
    programInstance = 1;
    mainDialog = platform::CreateDialogParamA(programInstance, "DLGTAVRIN",
                                              platform::GetDesktopWindow(), MainDialogProc, 0);
    ASSERT_NE(mainDialog, 0u);
    testsupport::WriteFile(folder_.File("tavrin.ini"), kSettings);
    ini_ = folder_.File("tavrin.ini");
    settingsFile = ini_.c_str();
    listenPort = FreePort();
    ASSERT_EQ(InitServer(ini_.c_str()), 0);
  }
  void TearDown() override { EndServerAndResetGlobals(); }

  platform::LRESULT Send(platform::UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    return MainDialogProc(mainDialog, message, wParam, lParam);
  }

  RecordingBackend face_;
  testsupport::TempDir folder_;
  std::string ini_;
};

TEST_F(WindowBackEndTest, ChosenPathGoesToTheSettingsAndTheField) {
  const std::string chosen = folder_.File("chosen box.txt");
  face_.chooserAnswer = chosen;
  EXPECT_EQ(Send(platform::WM_COMMAND, IDC_MAIL_PATH_BUTTON), 1);
  EXPECT_EQ(face_.chooserSeen, &pathChooser);
  EXPECT_EQ(std::string(mailPath), chosen);
  EXPECT_EQ(FieldText(IDC_MAIL_PATH_FIELD), chosen);
  const std::string written = testsupport::ReadFile(folder_.File("tavrin.ini"));
  EXPECT_NE(written.find("Mail=" + chosen), std::string::npos) << written;
  EXPECT_NE(written.find("; kept as it is"), std::string::npos) << written;
  EXPECT_NE(written.find("Debug=5"), std::string::npos) << written;
  EXPECT_EQ(written.find("Mail=c:\\box.txt"), std::string::npos) << written;
}

TEST_F(WindowBackEndTest, CancelledChooserChangesNothing) {
  EXPECT_EQ(Send(platform::WM_COMMAND, IDC_MAIL_PATH_BUTTON), 1);
  // Shows that the chooser was really opened, so the unchanged state comes from the cancel.
  EXPECT_EQ(face_.chooserSeen, &pathChooser);
  EXPECT_STREQ(mailPath, "c:\\box.txt");
  EXPECT_EQ(FieldText(IDC_MAIL_PATH_FIELD), "c:\\box.txt");
  EXPECT_EQ(testsupport::ReadFile(folder_.File("tavrin.ini")), kSettings);
}

// The window may be resized and maximized: no menu, the system menu
// included, has an entry greyed.
TEST_F(WindowBackEndTest, SystemMenuKeepsSizeAndMaximize) {
  face_.seen.clear();
  EXPECT_EQ(Send(platform::WM_INITMENUPOPUP, 0, MAKELONG(0, 1)), 0);
  EXPECT_EQ(Send(platform::WM_INITMENUPOPUP, 0, MAKELONG(0, 0)), 0);
  EXPECT_TRUE(face_.seen.empty());
}

TEST_F(WindowBackEndTest, RestoredWindowPaintsByDefault) {
  const platform::HICON icon = platform::LoadIconA(programInstance, IDI_MAILBOX_CLOSED);
  platform::SetPropA(mainDialog, ICON_PROPERTY, icon);
  // The picture is set in both halves, so the change of answers comes from the minimized state
  // alone; 0 leaves the message to the default handling.
  face_.minimized = false;
  EXPECT_EQ(Send(platform::WM_ERASEBKGND), 0);
  EXPECT_EQ(Send(platform::WM_PAINT), 0);
  face_.minimized = true;
  EXPECT_EQ(Send(platform::WM_ERASEBKGND), 1);
  EXPECT_EQ(Send(platform::WM_PAINT), 1);
}

}  // namespace
