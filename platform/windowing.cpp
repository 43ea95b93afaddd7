// Placeholder: replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "platform/windowing.h"

namespace platform {
WORD RegisterClassA(const WNDCLASSA* windowClass) { return {}; }
BOOL UnregisterClassA(const char* className, HINSTANCE instance) { return {}; }
HWND CreateWindowExA(DWORD exStyle, const char* className, const char* windowName, DWORD style,
                     int x, int y, int width, int height, HWND parent, HMENU menu,
                     HINSTANCE instance, void* parameter) { return {}; }
HWND CreateProcedureWindow(WNDPROC procedure, HWND parent) { return {}; }
BOOL DestroyWindow(HWND window) { return {}; }
BOOL IsWindow(HWND window) { return {}; }
HWND GetDesktopWindow() { return {}; }
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) { return {}; }
LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) { return {}; }
BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) { return {}; }
void PostQuitMessage(int exitCode) {  }
std::uintptr_t SetTimer(HWND window, std::uintptr_t id, UINT milliseconds, void* callback) { return {}; }
BOOL KillTimer(HWND window, std::uintptr_t id) { return {}; }
int GetMessageA(MSG* message, HWND window, UINT first, UINT last) { return {}; }
BOOL TranslateMessage(const MSG* message) { return {}; }
LRESULT DispatchMessageA(const MSG* message) { return {}; }
BOOL IsDialogMessageA(HWND dialog, MSG* message) { return {}; }
void DispatchPending(int waitMilliseconds) {  }
void SetCloseRequestWindow(HWND window) {  }
int LoopDescriptor() { return {}; }
}  // namespace platform
namespace platform {
void SetWaitHook(WaitHook hook) {}
}
