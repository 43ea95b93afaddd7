// Windows, messages, timers and the message loop.
//
// A window is a handle with a procedure. There is no drawing here: the
// operator interface (operator_ui.h) gives the operator window its face; this
// module only knows handles, procedures, posted messages and timers, and the
// loop that dispatches them together with socket readiness (sockets.h).
//
// Contract of the loop, which every caller relies on:
//  - One thread. GetMessageA blocks until a message is posted, a timer is due,
//    a registered socket is ready or a close signal arrives; it never spins.
//    Its window and range filters are not offered: pass 0, 0, 0.
//  - Order: posted messages first (in the order posted), then the quit
//    message, then due timers, then socket events. Every few dozen messages
//    the loop looks at its sources again, so nothing starves.
//  - Socket readiness reaches the registered window's procedure as the
//    message that WSAAsyncSelect named, wParam the socket, the low 16 bits of
//    lParam one event (FD_READ, FD_WRITE, FD_ACCEPT or FD_CLOSE, never a
//    combination). sockets.h says when each comes.
//  - SIGINT, SIGTERM and SIGHUP arrive as WM_CLOSE posted to the window named
//    by SetCloseRequestWindow: the operator's close request. They are blocked
//    (and read from a descriptor of the loop) from the loop's first use, or
//    WSAStartup, on: start the loop before any thread is made (a toolkit's),
//    so that no thread can take such a signal with its default action.
//  - A handler may itself run a nested loop (DispatchPending): an alert's box
//    or the chooser do. While a client socket's handler runs, that socket is
//    not dispatched again (its client waits); all others are, timers and
//    posted messages too. The quit message is left for GetMessageA.
//  - DestroyWindow on a window with live timers stops them; messages posted to
//    a destroyed window are dropped. Handles are never reused during a run.
#pragma once

#include "platform/types.h"

namespace platform {

struct WNDCLASSA {
  UINT style = 0;
  WNDPROC lpfnWndProc = nullptr;
  int cbClsExtra = 0;
  int cbWndExtra = 0;
  HINSTANCE hInstance = 0;
  HICON hIcon = 0;
  HANDLE hCursor = 0;
  HANDLE hbrBackground = 0;
  const char* lpszMenuName = nullptr;
  const char* lpszClassName = nullptr;
};

struct MSG {
  HWND hwnd = 0;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

constexpr DWORD WS_CHILD = 0x40000000u;
constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);

// Returns a non-zero class atom, or 0 when the class exists already or the
// record lacks a name or procedure.
WORD RegisterClassA(const WNDCLASSA* windowClass);
BOOL UnregisterClassA(const char* className, HINSTANCE instance);

// Creates a window of a registered class; 0 when the class is unknown.
HWND CreateWindowExA(DWORD exStyle, const char* className, const char* windowName, DWORD style,
                     int x, int y, int width, int height, HWND parent, HMENU menu,
                     HINSTANCE instance, void* parameter);

// Creates a window whose procedure is given directly (used by the operator
// interface for its dialog). 0 on failure.
HWND CreateProcedureWindow(WNDPROC procedure, HWND parent);

// Sends WM_DESTROY to the window's procedure (the window still exists while it
// runs), destroys its children the same way, stops its timers and forgets it.
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
HWND GetDesktopWindow();

// WM_CLOSE destroys the window; every other message is answered with 0.
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Calls the window's procedure at once; 0 when the window does not exist.
LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Queues a message for the loop; FALSE when the window does not exist or the
// queue (thousands of messages) is full.
BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);

// A timer delivers WM_TIMER (wParam the timer's id) to the window every
// `milliseconds`. Setting an existing id again restarts its period.
// Ticks missed while the loop was busy fold into one. `callback` is not
// offered: pass nullptr. Returns the id, or 0 when the window does not exist.
std::uintptr_t SetTimer(HWND window, std::uintptr_t id, UINT milliseconds, void* callback);
BOOL KillTimer(HWND window, std::uintptr_t id);

// Waits for and returns the next message: > 0 for a message, 0 for WM_QUIT
// (its wParam is the exit code), -1 when the system refused the loop its
// descriptors.
int GetMessageA(MSG* message, HWND window, UINT first, UINT last);
BOOL TranslateMessage(const MSG* message);
LRESULT DispatchMessageA(const MSG* message);
// Offers a message to a dialog's keyboard handling; TRUE when it took it.
BOOL IsDialogMessageA(HWND dialog, MSG* message);

// Runs every event that is ready now and returns; when nothing is ready it
// first waits up to `waitMilliseconds` for something. Messages that handlers
// post meanwhile wait for the next call, so it always returns. Used by nested
// loops (an alert's box waiting in the window back end) and by tests.
void DispatchPending(int waitMilliseconds = 0);

// The window that receives WM_CLOSE when the process gets SIGINT, SIGTERM or
// SIGHUP. The signals are caught from the first use of the loop on; with no
// window named, a signal posts the quit message with exit code 0.
void SetCloseRequestWindow(HWND window);

// The descriptor the whole loop waits on, for a toolkit that wants to watch it
// (the window back end's socket notifier). Becomes readable when any event is
// pending.
int LoopDescriptor();

// A toolkit with its own event loop (the window back end) sets a hook that
// GetMessageA calls instead of blocking on LoopDescriptor: the hook runs the
// toolkit's loop until LoopDescriptor is readable (or a toolkit event was
// handled) and returns; GetMessageA then collects what is ready. Nested loops
// of the toolkit dispatch our events by calling DispatchPending when
// LoopDescriptor becomes readable.
using WaitHook = void (*)();
void SetWaitHook(WaitHook hook);
// The end of a turn: a turn is what the loop dispatches between two looks at
// its sources, and the hook runs each time the loop is about to look again
// (GetMessageA, before it collects or waits; DispatchPending, before it
// collects; GetMessageA's return of the quit message or of a failure), before
// the turn's log lines are written out, so that what the hook sends and logs
// goes out with that turn. The shell sets it to commit the deliveries that
// share one lock of the mailbox (and with
// Sync=1 one sync). The hook may dispatch: it runs no handler's loop itself,
// but what it calls may (an alert's box), and a nested loop runs it again at
// its own turns. None (nullptr, the default): nothing runs.
using TurnEndHook = void (*)();
void SetTurnEndHook(TurnEndHook hook);
// The hook set now (nullptr: none).
TurnEndHook GetTurnEndHook();

}  // namespace platform
