// The operator layer's own state: the dialog's life, item texts, the radio
// group, properties and the minimized picture, the title, the log list, and
// what reaches the back end.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/operator_backend.h"
#include "platform/windowing.h"
#include "support/recording_backend.h"

using testsupport::RecordingBackend;

namespace {

using platform::HWND;
using platform::LPARAM;
using platform::LRESULT;
using platform::UINT;
using platform::WPARAM;

// The messages the dialog's procedure got, and the WM_INITDIALOG details.
std::vector<UINT> heard;
// Both are written on WM_INITDIALOG alone and SetUp does not reset them, so they mean something
// only after the same test has made a dialog.
HWND initWindow = 0;
LPARAM initParameter = 0;

// Records the message before looking at it, so heard also shows later ones such as WM_DESTROY and
// WM_PAINT. On WM_INITDIALOG it writes item 107 from inside the creation call, which works only if
// the dialog's state and its face are in place by then.
LRESULT ListeningProc(HWND window, UINT message, WPARAM, LPARAM lParam) {
  heard.push_back(message);
  if (message != platform::WM_INITDIALOG) return 0;
  initWindow = window;
  initParameter = lParam;
  // Like the operator window's procedure: fill a field while starting.
  platform::SetDlgItemTextA(window, 107, "host.example");
  return 1;
}

// gtest runs TearDown before the fixture's members are destroyed, so backend_ still exists when a
// leftover dialog is taken down.
class OperatorUiTest : public ::testing::Test {
 protected:
  void SetUp() override { heard.clear(); }

  void TearDown() override {
    if (dialog_ != 0 && platform::IsWindow(dialog_)) platform::DestroyWindow(dialog_);
  }

  // An ASSERT in a helper returns from the helper alone, so the tests wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop with it. The 77 is there to come back as the lParam of
  // WM_INITDIALOG.
  void MakeDialog() {
    dialog_ = platform::CreateDialogParamA(0, "DLGTAVRIN", 0, &ListeningProc, 77);
    ASSERT_NE(dialog_, 0u);
  }

  RecordingBackend backend_;
  HWND dialog_ = 0;
};

TEST_F(OperatorUiTest, InitDialogArrivesBeforeCreationReturns) {
  ASSERT_NO_FATAL_FAILURE(MakeDialog());
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], platform::WM_INITDIALOG);
  EXPECT_EQ(initWindow, dialog_);
  EXPECT_EQ(initParameter, 77);
  // The order matters: the face must be made first, or the text set during WM_INITDIALOG would
  // have nowhere to go.
  EXPECT_EQ(backend_.seen, (std::vector<std::string>{"face", "item 107: host.example"}));
  char text[32];
  EXPECT_EQ(platform::GetDlgItemTextA(dialog_, 107, text, sizeof text), 12u);
  EXPECT_STREQ(text, "host.example");
}

TEST_F(OperatorUiTest, FailedFaceMakesNoDialog) {
  backend_.faceFails = true;
  // A failed creation has to give back what it took; ten in a row would use up a small table if
  // one did not.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(platform::CreateDialogParamA(0, "DLGTAVRIN", 0, &ListeningProc, 0), 0u);
  }
  EXPECT_TRUE(heard.empty());
  backend_.faceFails = false;
  ASSERT_NO_FATAL_FAILURE(MakeDialog());  // the failures left no slot taken
  EXPECT_EQ(platform::CreateDialogParamA(0, "DLGTAVRIN", 0, nullptr, 0), 0u);
}

TEST_F(OperatorUiTest, DestroyedDialogIsForgotten) {
  ASSERT_NO_FATAL_FAILURE(MakeDialog());
  // The property, the log line and the minimized state are set first, so the zero answers below
  // show that destruction dropped them.
  platform::SetPropA(dialog_, "icon", 105);
  platform::SendDlgItemMessageA(dialog_, platform::LOG_LIST_ITEM, platform::LB_ADDSTRING, 0,
                                reinterpret_cast<LPARAM>("line"));
  backend_.minimized = true;
  EXPECT_TRUE(platform::IsIconic(dialog_));
  platform::DestroyWindow(dialog_);
  EXPECT_EQ(heard.back(), platform::WM_DESTROY);
  EXPECT_EQ(backend_.seen.back(), "destroy face");
  EXPECT_FALSE(platform::IsIconic(dialog_));
  EXPECT_EQ(platform::GetPropA(dialog_, "icon"), 0u);
  EXPECT_EQ(
      platform::SendDlgItemMessageA(dialog_, platform::LOG_LIST_ITEM, platform::LB_GETCOUNT, 0, 0),
      0);
  EXPECT_FALSE(platform::SetDlgItemTextA(dialog_, 102, "x"));
  EXPECT_FALSE(platform::SetWindowTextA(dialog_, "x"));
  // The handle is dead; clearing it makes TearDown skip its own destruction.
  dialog_ = 0;
}

TEST_F(OperatorUiTest, ItemTextsAreKeptAndCut) {
  ASSERT_NO_FATAL_FAILURE(MakeDialog());
  EXPECT_TRUE(platform::SetDlgItemTextA(dialog_, 102, "c:\\mail.txt"));
  EXPECT_TRUE(platform::SetDlgItemTextA(dialog_, 102, "c:\\other.txt"));
  char text[64];
  EXPECT_EQ(platform::GetDlgItemTextA(dialog_, 102, text, sizeof text), 12u);
  EXPECT_STREQ(text, "c:\\other.txt");
  // Five bytes hold four characters and the ending zero, so the 12-character text is cut to c:\o
  // and the returned length is the copied 4.
  EXPECT_EQ(platform::GetDlgItemTextA(dialog_, 102, text, 5), 4u);
  EXPECT_STREQ(text, "c:\\o");
  // An unknown item gives length 0 and also empties the buffer, which still held the cut text.
  EXPECT_EQ(platform::GetDlgItemTextA(dialog_, 999, text, sizeof text), 0u);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(backend_.seen.back(), "item 102: c:\\other.txt");
}

TEST_F(OperatorUiTest, RadioGroupKeepsOneChoice) {
  ASSERT_NO_FATAL_FAILURE(MakeDialog());
  EXPECT_TRUE(platform::CheckRadioButton(dialog_, 108, 109, 109));
  EXPECT_EQ(backend_.seen.back(), "radio 108-109: 109");
  EXPECT_EQ(platform::IsDlgButtonChecked(dialog_, 109), platform::BST_CHECKED);
  EXPECT_EQ(platform::IsDlgButtonChecked(dialog_, 108), platform::BST_UNCHECKED);
  // The operator's click, as the back end reports it.
  platform::NoteRadioChecked(dialog_, 108, 109, 108);
  EXPECT_EQ(platform::IsDlgButtonChecked(dialog_, 108), platform::BST_CHECKED);
  EXPECT_EQ(platform::IsDlgButtonChecked(dialog_, 109), platform::BST_UNCHECKED);
  EXPECT_EQ(platform::IsDlgButtonChecked(dialog_, 103), platform::BST_UNCHECKED);
}

TEST_F(OperatorUiTest, IconPropertyIsTheMinimizedPicture) {
  ASSERT_NO_FATAL_FAILURE(MakeDialog());
  platform::HICON closed = platform::LoadIconA(0, 105);
  platform::HICON open = platform::LoadIconA(0, 106);
  EXPECT_NE(closed, 0u);
  EXPECT_NE(open, 0u);
  EXPECT_NE(closed, open);
  EXPECT_EQ(platform::LoadIconA(0, 104), 0u);
  EXPECT_EQ(platform::LoadIconA(0, 107), 0u);

  // Drops the entries from creation so that the comparison below sees the property calls alone.
  backend_.seen.clear();
  EXPECT_TRUE(platform::SetPropA(dialog_, "icon", closed));
  EXPECT_TRUE(platform::SetPropA(dialog_, "other", 5));
  EXPECT_EQ(platform::GetPropA(dialog_, "icon"), closed);
  EXPECT_TRUE(platform::SetPropA(dialog_, "icon", open));
  // The picture it already holds (every delivery sets it): not passed on.
  EXPECT_TRUE(platform::SetPropA(dialog_, "icon", open));
  EXPECT_EQ(platform::GetPropA(dialog_, "icon"), open);
  EXPECT_TRUE(platform::RedrawWindow(dialog_, nullptr, 0, platform::RDW_INTERNALPAINT));
  EXPECT_EQ(platform::RemovePropA(dialog_, "icon"), open);
  EXPECT_EQ(platform::GetPropA(dialog_, "icon"), 0u);
  EXPECT_EQ(platform::GetPropA(dialog_, "other"), 5u);
  // From the top: the first set sends closed, the second sends open, the repeated set sends
  // nothing, RedrawWindow sends open again, and RemovePropA sends 0. The property named other is
  // stored but does not reach the back end.
  EXPECT_EQ(backend_.seen,
            (std::vector<std::string>{"picture: " + std::to_string(closed),
                                      "picture: " + std::to_string(open),
                                      "picture: " + std::to_string(open), "picture: 0"}));
  // The redraw asks for a paint, as the minimized window's painting needs.
  platform::DispatchPending();
  EXPECT_NE(std::find(heard.begin(), heard.end(), platform::WM_PAINT), heard.end());
  // The paint path is well-defined even with nothing to paint on.
  platform::PAINTSTRUCT paint;
  platform::HDC dc = platform::BeginPaint(dialog_, &paint);
  platform::POINT origin;
  EXPECT_TRUE(platform::GetWindowOrgEx(dc, &origin));
  EXPECT_TRUE(platform::DrawIcon(dc, origin.x + 2, origin.y + 2, closed));
  EXPECT_TRUE(platform::EndPaint(dialog_, &paint));
}

TEST_F(OperatorUiTest, TitleIsKeptAndShown) {
  ASSERT_NO_FATAL_FAILURE(MakeDialog());
  EXPECT_TRUE(platform::SetWindowTextA(dialog_, "TAVRIN v1.61 - Mail!"));
  EXPECT_EQ(backend_.seen.back(), "title: TAVRIN v1.61 - Mail!");
  // Eight bytes leave room for seven characters, so the cut falls after the space that follows
  // TAVRIN.
  char title[8];
  EXPECT_EQ(platform::GetWindowTextA(dialog_, title, sizeof title), 7);
  EXPECT_STREQ(title, "TAVRIN ");
}

TEST_F(OperatorUiTest, LogListCountsAndGivesItsLines) {
  ASSERT_NO_FATAL_FAILURE(MakeDialog());
  backend_.recordLogLines = true;
  backend_.seen.clear();
  auto send = [&](UINT message, WPARAM wParam, LPARAM lParam) {
    return platform::SendDlgItemMessageA(dialog_, platform::LOG_LIST_ITEM, message, wParam, lParam);
  };
  // LB_ADDSTRING answers with the new line's index, counted from 0, so the second line gives 1
  // while the count is 2.
  EXPECT_EQ(send(platform::LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("first")), 0);
  EXPECT_EQ(send(platform::LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("second")), 1);
  EXPECT_EQ(send(platform::LB_GETCOUNT, 0, 0), 2);
  EXPECT_EQ(platform::LogLineCount(dialog_), 2);
  char line[128];
  // The answer is the text's length, 6 for second, without the ending zero. An index equal to the
  // count, here 2, is already out of range and gives -1.
  EXPECT_EQ(send(platform::LB_GETTEXT, 1, reinterpret_cast<LPARAM>(line)), 6);
  EXPECT_STREQ(line, "second");
  EXPECT_EQ(send(platform::LB_GETTEXT, 2, reinterpret_cast<LPARAM>(line)), -1);
  send(platform::LB_RESETCONTENT, 0, 0);
  EXPECT_EQ(send(platform::LB_GETCOUNT, 0, 0), 0);
  EXPECT_EQ(send(platform::LB_GETTEXT, 0, reinterpret_cast<LPARAM>(line)), -1);
  EXPECT_EQ(backend_.seen, (std::vector<std::string>{"add: first", "add: second", "reset"}));
  // Other items have no list.
  EXPECT_EQ(platform::SendDlgItemMessageA(dialog_, 102, platform::LB_GETCOUNT, 0, 0), 0);
}

TEST_F(OperatorUiTest, SystemMenuItemsAreGrayedThroughTheBackEnd) {
  ASSERT_NO_FATAL_FAILURE(MakeDialog());
  platform::HMENU menu = platform::GetSystemMenu(dialog_, platform::FALSE);
  ASSERT_NE(menu, 0u);
  platform::EnableMenuItem(menu, platform::SC_SIZE, platform::MF_GRAYED);
  EXPECT_EQ(backend_.seen.back(), "grayed " + std::to_string(platform::SC_SIZE) + ": 1");
  EXPECT_EQ(platform::GetSystemMenu(0, platform::FALSE), 0u);
}

TEST_F(OperatorUiTest, ShowAndBoxesReachTheBackEnd) {
  ASSERT_NO_FATAL_FAILURE(MakeDialog());
  // The result is whether the window was visible before the call, as on Windows: hidden at first,
  // then shown, though minimized.
  EXPECT_FALSE(platform::ShowWindow(dialog_, platform::SW_SHOWMINIMIZED));
  EXPECT_TRUE(platform::ShowWindow(dialog_, platform::SW_RESTORE));
  EXPECT_EQ(platform::MessageBoxA(0, "text", "TAVRIN", platform::MB_ICONEXCLAMATION),
            platform::IDOK);
  EXPECT_TRUE(platform::MessageBeep(platform::MB_ICONEXCLAMATION));
  // seen was not cleared, so the two creation entries lead the list. The numbers are the constants
  // passed on: 2 and 9 from the ShowWindow calls, 48 from MB_ICONEXCLAMATION.
  EXPECT_EQ(backend_.seen, (std::vector<std::string>{"face", "item 107: host.example", "show 2",
                                                     "show 9", "box TAVRIN 48: text", "beep 48"}));
}

TEST_F(OperatorUiTest, BackEndChoice) {
  EXPECT_FALSE(platform::OperatorIsConsole());
  platform::UseConsoleOperator();
  EXPECT_TRUE(platform::OperatorIsConsole());
  // Null arguments are accepted here, and the call takes the operator off the console again, so
  // the console does not stay chosen for later tests.
  EXPECT_TRUE(platform::UseWindowOperator(nullptr, nullptr));
  EXPECT_FALSE(platform::OperatorIsConsole());
}

}  // namespace
