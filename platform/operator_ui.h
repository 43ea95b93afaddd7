// The operator interface: the dialog made from its template, its controls,
// warning boxes and the beep, the title, the "icon" property and the pictures,
// the file chooser, and the plain-text viewer behind WinExec("notepad FILE").
//
// Two back ends implement it (operator_backend.h): the console (no display, or
// --console) and the window (Qt Widgets). The back end is chosen once, before
// the dialog is made, with UseConsoleOperator or UseWindowOperator.
//
// Console: the dialog counts as minimized (IsIconic is TRUE once it exists),
// so alerts become log lines. Every line added to the log list is written to
// standard output at once, control bytes escaped, so a client cannot send
// escape sequences to the operator's terminal. Title and beep reach the
// terminal only when standard output is one. The viewer writes the file to
// standard output, escaped; it fails (result below 32) when the file cannot be
// read or standard output cannot be written. There is no chooser.
//
// Window: MessageBoxA shows a warning box without owner and without
// application modality and waits in a nested loop that keeps dispatching
// every event of the program (windowing.h).
#pragma once

#include "platform/types.h"

namespace platform {

// Show commands.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_RESTORE = 9;

// The dialog's one list box, the event log: the LB_ messages below act on it.
constexpr int LOG_LIST_ITEM = 101;

// List box messages.
constexpr UINT LB_ADDSTRING = 0x0180;
constexpr UINT LB_RESETCONTENT = 0x0184;
constexpr UINT LB_GETCOUNT = 0x018B;
// wParam the line, lParam a buffer of LOG_LIST_LINE_SIZE bytes; the length,
// or -1 for no such line.
constexpr UINT LB_GETTEXT = 0x0189;
// The list keeps each line whole up to LOG_LIST_LINE_SIZE - 1 characters (a
// longer one is kept cut for LB_GETTEXT, and shown whole by the back end).
constexpr int LOG_LIST_LINE_SIZE = 512;

// Message box styles and results.
constexpr UINT MB_OK = 0x0000;
constexpr UINT MB_ICONEXCLAMATION = 0x0030;
constexpr int IDOK = 1;

constexpr UINT RDW_INTERNALPAINT = 0x0002;
constexpr int GCL_HICON = -14;
constexpr UINT SC_SIZE = 0xF000;
constexpr UINT SC_MAXIMIZE = 0xF030;
constexpr UINT SC_CLOSE = 0xF060;
constexpr UINT MF_BYCOMMAND = 0x0000;
constexpr UINT MF_ENABLED = 0x0000;
constexpr UINT MF_GRAYED = 0x0001;
constexpr UINT BST_UNCHECKED = 0;
constexpr UINT BST_CHECKED = 1;

constexpr DWORD OFN_CREATEPROMPT = 0x2000;
constexpr DWORD OFN_NOREADONLYRETURN = 0x8000;

struct OPENFILENAMEA {
  DWORD lStructSize = 0;
  HWND hwndOwner = 0;
  HINSTANCE hInstance = 0;
  const char* lpstrFilter = nullptr;
  char* lpstrCustomFilter = nullptr;
  DWORD nMaxCustFilter = 0;
  DWORD nFilterIndex = 0;
  char* lpstrFile = nullptr;
  DWORD nMaxFile = 0;
  char* lpstrFileTitle = nullptr;
  DWORD nMaxFileTitle = 0;
  const char* lpstrInitialDir = nullptr;
  const char* lpstrTitle = nullptr;
  DWORD Flags = 0;
  WORD nFileOffset = 0;
  WORD nFileExtension = 0;
  const char* lpstrDefExt = nullptr;
};

struct POINT {
  long x = 0;
  long y = 0;
};
using HDC = std::uintptr_t;
struct PAINTSTRUCT {
  HDC hdc = 0;
};

// Chooses the back end; must be called before CreateDialogParamA.
void UseConsoleOperator();
// True when a window back end has been linked in and a display can be used.
bool WindowOperatorAvailable();
// Makes the toolkit's application object (argc/argv as main got them) and
// selects the window back end; false when it cannot (no display).
bool UseWindowOperator(int* argc, char** argv);
bool OperatorIsConsole();

// The dialog from its template. The procedure gets WM_INITDIALOG before this
// returns. 0 on failure.
HWND CreateDialogParamA(HINSTANCE instance, const char* templateName, HWND owner,
                        WNDPROC dialogProc, LPARAM parameter);
BOOL ShowWindow(HWND window, int showCommand);
// FALSE when the window does not exist.
BOOL IsIconic(HWND window);

LRESULT SendDlgItemMessageA(HWND dialog, int item, UINT message, WPARAM wParam, LPARAM lParam);
BOOL SetDlgItemTextA(HWND dialog, int item, const char* text);
UINT GetDlgItemTextA(HWND dialog, int item, char* buffer, int capacity);
BOOL CheckRadioButton(HWND dialog, int first, int last, int check);
UINT IsDlgButtonChecked(HWND dialog, int button);

int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type);
BOOL MessageBeep(UINT type);
BOOL SetWindowTextA(HWND window, const char* text);
int GetWindowTextA(HWND window, char* buffer, int capacity);

BOOL SetPropA(HWND window, const char* name, HANDLE value);
HANDLE GetPropA(HWND window, const char* name);
HANDLE RemovePropA(HWND window, const char* name);

// Icons 105 and 106 of the program's resources; 0 for another number.
HICON LoadIconA(HINSTANCE instance, int id);
BOOL RedrawWindow(HWND window, const void* rect, HANDLE region, UINT flags);
DWORD SetClassLongA(HWND window, int index, long value);
HMENU GetSystemMenu(HWND window, BOOL revert);
BOOL EnableMenuItem(HMENU menu, UINT item, UINT flags);

HDC BeginPaint(HWND window, PAINTSTRUCT* paint);
BOOL EndPaint(HWND window, const PAINTSTRUCT* paint);
BOOL GetWindowOrgEx(HDC dc, POINT* origin);
BOOL DrawIcon(HDC dc, int x, int y, HICON icon);

// Non-zero when the operator chose a file (its full path then in lpstrFile).
BOOL GetOpenFileNameA(OPENFILENAMEA* chooser);
DWORD CommDlgExtendedError();

// Starts a program; this layer knows one: "notepad FILE", the plain-text
// viewer. 32 or more when it started, in which case FILE has been read
// whole; below 32 when it did not (2 for an unknown program or file).
UINT WinExec(const char* commandLine, UINT showCommand);

// A delivery to the mailbox, `line` the log's "Message from" line. The
// window back end sets the window manager's urgency hint while the window
// is minimized or hidden and, with `desktopNotification`, sends a desktop
// notification (platform/qt/desktop_notifier.h); the console does nothing.
void NotifyNewMail(HWND dialog, const char* line, BOOL desktopNotification);

// An alert that became a log line is also written to standard error (a high
// "Debug" value must not hide it), in either back end, through the console's
// writer, which never blocks.
void EchoAlertToStandardError(const char* line);
// One line on standard error in either back end (start-up's warnings),
// control bytes escaped as in the console's log, after any log lines the
// console holds.
void WriteStandardErrorLine(const char* line);

}  // namespace platform
