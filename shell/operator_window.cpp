#include "shell/operator_window.h"

#include "engine/event_log.h"
#include "engine/globals.h"
#include "platform/operator_ui.h"
#include "platform/profile.h"
#include "platform/windowing.h"
#include "shell/dialogs.h"
#include "shell/server.h"
#include "store/delivery.h"

using namespace platform;

namespace {

constexpr int ICON_INSET = 2;  // the minimized picture's offset from the origin

// A dialog procedure's answer: 0 leaves the message to the dialog's default
// handling, 1 says it was taken care of here.
constexpr LRESULT NOT_HANDLED = 0;
constexpr LRESULT HANDLED = 1;

void ShowLoggingChoice(HWND window) {
  CheckRadioButton(window, IDC_NORMAL_LOGGING, IDC_DEBUG_LOGGING,
                   logThreshold == LOG_LEVEL_NORMAL ? IDC_NORMAL_LOGGING : IDC_DEBUG_LOGGING);
}

// Works on the window it is given: mainDialog is not yet set when the dialog
// is being made.
LRESULT InitDialog(HWND window) {
  ShowLoggingChoice(window);
  SetDlgItemTextA(window, IDC_MAIL_PATH_FIELD, mailPath);
  SetDlgItemTextA(window, IDC_HOST_NAME_FIELD, localHostName);
  return HANDLED;
}

// The minimized window's picture is the "icon" property, drawn by us because
// the window's class has none.
LRESULT PaintMinimizedPicture() {
  const HICON icon = GetPropA(mainDialog, ICON_PROPERTY);
  if (!IsIconic(mainDialog) || icon == 0) return NOT_HANDLED;
  PAINTSTRUCT paint;
  const HDC dc = BeginPaint(mainDialog, &paint);
  POINT origin;
  GetWindowOrgEx(dc, &origin);
  SendMessageA(mainDialog, WM_ICONERASEBKGND, dc, 0);
  DrawIcon(dc, static_cast<int>(origin.x) + ICON_INSET, static_cast<int>(origin.y) + ICON_INSET,
           icon);
  EndPaint(mainDialog, &paint);
  return HANDLED;
}

// The chooser runs a nested loop that keeps serving clients. Only a confirmed
// choice changes mailPath (the chooser writes it there), the settings file and
// the field; the new path holds at once for every later delivery.
void ChooseMailPath() {
  // The chooser's loop may run long, and its choice changes the mailbox that
  // the waiting deliveries were appended to: they are committed first.
  CommitDeliveryGroup();
  if (GetOpenFileNameA(&pathChooser) == 0) {
    CommDlgExtendedError();
    return;
  }
  const SettingNames names = LoadSettingNames();
  WritePrivateProfileStringA(names.section, names.mail, mailPath, SettingsFileName());
  SetDlgItemTextA(mainDialog, IDC_MAIL_PATH_FIELD, mailPath);
}

// wParam is compared whole: a control acts only for notification code 0.
LRESULT Command(WPARAM wParam) {
  switch (wParam) {
    case IDC_MAIL_PATH_BUTTON:
      ChooseMailPath();
      return HANDLED;
    case IDC_NORMAL_LOGGING:
      logThreshold = LOG_LEVEL_NORMAL;
      return HANDLED;
    case IDC_DEBUG_LOGGING:
      logThreshold = LOG_LEVEL_DEBUG;
      return HANDLED;
    default:
      return NOT_HANDLED;
  }
}

// Any menu, the system menu (the high half of lParam set) included, is left
// as it is: the window may be resized and maximized, so Size and Maximize
// stay offered.
LRESULT InitMenuPopup(LPARAM) { return NOT_HANDLED; }

// The operator's close request (close box, Alt+F4, a signal in the console):
// the only way the program ends.
LRESULT Close() {
  RemovePropA(mainDialog, ICON_PROPERTY);
  ShutdownServer();
  DestroyWindow(mainDialog);
  return HANDLED;
}

}  // namespace

LRESULT MainDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      return InitDialog(window);
    case WM_PAINT:
      return PaintMinimizedPicture();
    case WM_ERASEBKGND:
      return IsIconic(mainDialog) ? HANDLED : NOT_HANDLED;
    case WM_QUERYDRAGICON:
      return static_cast<LRESULT>(GetPropA(mainDialog, ICON_PROPERTY));
    case WM_COMMAND:
      return Command(wParam);
    case WM_TIMER:
      NewMailTimerTick(wParam);
      return HANDLED;
    case WM_INITMENUPOPUP:
      return InitMenuPopup(lParam);
    case WM_CLOSE:
      return Close();
    case WM_DESTROY:
      PostQuitMessage(0);
      return HANDLED;
    default:
      return NOT_HANDLED;
  }
}
