// Placeholder: replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "platform/operator_ui.h"

namespace platform {
void UseConsoleOperator() {  }
bool WindowOperatorAvailable() { return {}; }
bool UseWindowOperator(int* argc, char** argv) { return {}; }
bool OperatorIsConsole() { return {}; }
HWND CreateDialogParamA(HINSTANCE instance, const char* templateName, HWND owner,
                        WNDPROC dialogProc, LPARAM parameter) { return {}; }
BOOL ShowWindow(HWND window, int showCommand) { return {}; }
BOOL IsIconic(HWND window) { return {}; }
LRESULT SendDlgItemMessageA(HWND dialog, int item, UINT message, WPARAM wParam, LPARAM lParam) { return {}; }
BOOL SetDlgItemTextA(HWND dialog, int item, const char* text) { return {}; }
UINT GetDlgItemTextA(HWND dialog, int item, char* buffer, int capacity) { return {}; }
BOOL CheckRadioButton(HWND dialog, int first, int last, int check) { return {}; }
UINT IsDlgButtonChecked(HWND dialog, int button) { return {}; }
int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type) { return {}; }
BOOL MessageBeep(UINT type) { return {}; }
BOOL SetWindowTextA(HWND window, const char* text) { return {}; }
int GetWindowTextA(HWND window, char* buffer, int capacity) { return {}; }
BOOL SetPropA(HWND window, const char* name, HANDLE value) { return {}; }
HANDLE GetPropA(HWND window, const char* name) { return {}; }
HANDLE RemovePropA(HWND window, const char* name) { return {}; }
HICON LoadIconA(HINSTANCE instance, int id) { return {}; }
BOOL RedrawWindow(HWND window, const void* rect, HANDLE region, UINT flags) { return {}; }
DWORD SetClassLongA(HWND window, int index, long value) { return {}; }
HMENU GetSystemMenu(HWND window, BOOL revert) { return {}; }
BOOL EnableMenuItem(HMENU menu, UINT item, UINT flags) { return {}; }
HDC BeginPaint(HWND window, PAINTSTRUCT* paint) { return {}; }
BOOL EndPaint(HWND window, const PAINTSTRUCT* paint) { return {}; }
BOOL GetWindowOrgEx(HDC dc, POINT* origin) { return {}; }
BOOL DrawIcon(HDC dc, int x, int y, HICON icon) { return {}; }
BOOL GetOpenFileNameA(OPENFILENAMEA* chooser) { return {}; }
DWORD CommDlgExtendedError() { return {}; }
UINT WinExec(const char* commandLine, UINT showCommand) { return {}; }
void EchoAlertToStandardError(const char* line) {  }
}  // namespace platform
