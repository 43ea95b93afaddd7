// Windows, posted messages, timers and the message loop over the reactor.
//
// Window handles are ids of ours, counted up and never reused during a run,
// so a message posted to a window that is gone meets no other window. The
// tables are small (a handful of windows, one timer or two) and searched
// straight through.
#include "platform/windowing.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/operator_backend.h"
#include "platform/reactor.h"
#include "platform/text.h"

namespace platform {
namespace {

// Posted messages waiting for the loop. A post to a full queue fails (FALSE),
// as the caller is told; nothing grows per message.
constexpr std::size_t kPostedCapacity = 4096;
// Longest class name kept; longer names are cut when registered and compared.
constexpr std::size_t kClassNameCapacity = 64;
// Messages taken from the queues before the loop looks at the reactor again,
// so a handler that keeps posting cannot starve sockets, timers and signals.
constexpr int kMessagesBetweenCollects = 64;

struct WindowClass {
  char name[kClassNameCapacity] = {};
  WNDPROC procedure = nullptr;
  HINSTANCE instance = 0;
  WORD atom = 0;
};

struct Window {
  HWND handle = 0;
  HWND parent = 0;
  WNDPROC procedure = nullptr;
  bool destroying = false;
};

struct Timer {
  HWND window = 0;
  std::uintptr_t id = 0;
  std::uint64_t periodNanoseconds = 0;
  std::uint64_t dueNanoseconds = 0;
  bool pending = false;
};

// Made once and never destroyed, so a static destructor of another part that
// still destroys a window or kills a timer at exit finds the tables there.
std::vector<WindowClass>& classes = *new std::vector<WindowClass>;
WORD nextAtom = 0xC000;
std::vector<Window>& windows = *new std::vector<Window>;
HWND nextWindow = 0x100;
HWND desktopWindow = 0;
std::vector<Timer>& timers = *new std::vector<Timer>;

MSG posted[kPostedCapacity];
std::size_t postedHead = 0;
std::size_t postedCount = 0;

bool quitPending = false;
int quitCode = 0;
HWND closeRequestWindow = 0;
WaitHook waitHook = nullptr;
TurnEndHook turnEndHook = nullptr;
int takenSinceCollect = 0;

Window* FindWindow(HWND handle) {
  if (handle == 0) return nullptr;
  for (Window& w : windows) {
    if (w.handle == handle) return &w;
  }
  return nullptr;
}

WindowClass* FindClass(const char* name) {
  if (name == nullptr) return nullptr;
  for (WindowClass& c : classes) {
    if (strncasecmp(c.name, name, kClassNameCapacity - 1) == 0) return &c;
  }
  return nullptr;
}

HWND AddWindow(WNDPROC procedure, HWND parent) {
  Window w;
  w.handle = nextWindow++;
  w.parent = parent;
  w.procedure = procedure;
  windows.push_back(w);
  return w.handle;
}

void ArmEarliestTimer() {
  std::uint64_t earliest = 0;
  for (const Timer& t : timers) {
    if (earliest == 0 || t.dueNanoseconds < earliest) earliest = t.dueNanoseconds;
  }
  reactor::ArmTimerAt(earliest);
}

void DropTimersOf(HWND window) {
  std::erase_if(timers, [window](const Timer& t) { return t.window == window; });
  ArmEarliestTimer();
}

bool TakePosted(MSG* message) {
  while (postedCount > 0) {
    *message = posted[postedHead];
    postedHead = (postedHead + 1) % kPostedCapacity;
    --postedCount;
    // A message for a window destroyed since it was posted is dropped.
    if (FindWindow(message->hwnd) != nullptr) return true;
  }
  return false;
}

bool TakeTimer(MSG* message) {
  for (Timer& t : timers) {
    if (!t.pending) continue;
    t.pending = false;
    *message = MSG{t.window, WM_TIMER, t.id, 0};
    return true;
  }
  return false;
}

bool AnyTimerPending() {
  return std::any_of(timers.begin(), timers.end(), [](const Timer& t) { return t.pending; });
}

// The next message that may be dispatched now, without waiting. The quit
// message is left for the outermost loop (GetMessageA) only.
bool TakeReady(MSG* message, bool takeQuit) {
  if (TakePosted(message)) return true;
  if (takeQuit && quitPending) {
    quitPending = false;
    *message = MSG{0, WM_QUIT, static_cast<WPARAM>(quitCode), 0};
    return true;
  }
  if (TakeTimer(message)) return true;
  return reactor::TakeSocketMessage(message);
}

// Keeps the loop descriptor readable while something deliverable is left, so
// a toolkit watching it comes back for the rest.
void WakeIfMoreIsReady() {
  if (postedCount > 0 || AnyTimerPending() || reactor::HasSocketMessage()) reactor::Wake();
}

// What the turn's handlers left for its end (the hook's work: the replies
// that wait for their group's commit), before its log lines go out, so that the hook's
// own replies and lines belong to the same turn.
void EndTurn() {
  if (turnEndHook != nullptr) turnEndHook();
}

// Every look at the reactor ends a turn of the loop and may wait: the log
// lines the turn's handlers added go out first, so an operator watching the
// console sees them while the loop waits, and a loop that is never idle
// still writes them at least every kMessagesBetweenCollects messages.
bool CollectAfterOutput(int timeoutMilliseconds) {
  EndTurn();
  WriteOperatorOutput();
  return reactor::Collect(timeoutMilliseconds);
}

// The loop ends (GetMessageA's quit or failure): nothing of its last turn
// waits for the program's end.
int LoopEnded(int result) {
  EndTurn();
  WriteOperatorOutput();
  return result;
}

LRESULT NoProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

namespace reactor {

void NoteTimersDue() {
  std::uint64_t now = MonotonicNanoseconds();
  for (Timer& t : timers) {
    if (t.dueNanoseconds > now) continue;
    // Ticks missed while the loop was busy fold into one WM_TIMER.
    t.pending = true;
    t.dueNanoseconds = now + t.periodNanoseconds;
  }
  ArmEarliestTimer();
}

void NoteCloseSignal() {
  if (FindWindow(closeRequestWindow) != nullptr &&
      PostMessageA(closeRequestWindow, WM_CLOSE, 0, 0) != FALSE) {
    return;
  }
  PostQuitMessage(0);
}

}  // namespace reactor

WORD RegisterClassA(const WNDCLASSA* windowClass) {
  if (windowClass == nullptr || windowClass->lpszClassName == nullptr ||
      windowClass->lpszClassName[0] == '\0' || windowClass->lpfnWndProc == nullptr ||
      FindClass(windowClass->lpszClassName) != nullptr) {
    return 0;
  }
  WindowClass c;
  CopyText(c.name, kClassNameCapacity, windowClass->lpszClassName);
  c.procedure = windowClass->lpfnWndProc;
  c.instance = windowClass->hInstance;
  c.atom = nextAtom++;
  classes.push_back(c);
  return c.atom;
}

BOOL UnregisterClassA(const char* className, HINSTANCE /*instance*/) {
  WindowClass* c = FindClass(className);
  if (c == nullptr) return FALSE;
  classes.erase(classes.begin() + (c - classes.data()));
  return TRUE;
}

HWND CreateWindowExA(DWORD /*exStyle*/, const char* className, const char* /*windowName*/,
                     DWORD /*style*/, int /*x*/, int /*y*/, int /*width*/, int /*height*/,
                     HWND parent, HMENU /*menu*/, HINSTANCE /*instance*/, void* /*parameter*/) {
  WindowClass* c = FindClass(className);
  if (c == nullptr) return 0;
  return AddWindow(c->procedure, parent);
}

HWND CreateProcedureWindow(WNDPROC procedure, HWND parent) {
  if (procedure == nullptr) return 0;
  return AddWindow(procedure, parent);
}

BOOL DestroyWindow(HWND handle) {
  Window* w = FindWindow(handle);
  if (w == nullptr || w->destroying) return FALSE;
  w->destroying = true;
  WNDPROC procedure = w->procedure;
  // The window still exists while it hears WM_DESTROY, then its children go.
  procedure(handle, WM_DESTROY, 0, 0);
  std::vector<HWND> children;
  for (const Window& other : windows) {
    if (other.parent == handle) children.push_back(other.handle);
  }
  for (HWND child : children) DestroyWindow(child);
  DropTimersOf(handle);
  std::erase_if(windows, [handle](const Window& x) { return x.handle == handle; });
  if (handle == desktopWindow) desktopWindow = 0;
  return TRUE;
}

BOOL IsWindow(HWND handle) { return FindWindow(handle) != nullptr ? TRUE : FALSE; }

HWND GetDesktopWindow() {
  if (FindWindow(desktopWindow) == nullptr) desktopWindow = AddWindow(NoProcedure, 0);
  return desktopWindow;
}

LRESULT DefWindowProcA(HWND window, UINT message, WPARAM /*wParam*/, LPARAM /*lParam*/) {
  // A close request that the window's own procedure left alone destroys it.
  if (message == WM_CLOSE) DestroyWindow(window);
  return 0;
}

LRESULT SendMessageA(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
  Window* w = FindWindow(handle);
  if (w == nullptr) return 0;
  return w->procedure(handle, message, wParam, lParam);
}

BOOL PostMessageA(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
  if (FindWindow(handle) == nullptr || postedCount == kPostedCapacity) return FALSE;
  posted[(postedHead + postedCount) % kPostedCapacity] = MSG{handle, message, wParam, lParam};
  ++postedCount;
  reactor::Wake();
  return TRUE;
}

void PostQuitMessage(int exitCode) {
  quitPending = true;
  quitCode = exitCode;
  reactor::Wake();
}

std::uintptr_t SetTimer(HWND window, std::uintptr_t id, UINT milliseconds, void* /*callback*/) {
  if (FindWindow(window) == nullptr || !reactor::EnsureStarted()) return 0;
  std::uint64_t period = static_cast<std::uint64_t>(std::max<UINT>(milliseconds, 1)) * 1000000u;
  auto it = std::find_if(timers.begin(), timers.end(),
                         [&](const Timer& t) { return t.window == window && t.id == id; });
  if (it == timers.end()) {
    timers.push_back(Timer{window, id, 0, 0, false});
    it = timers.end() - 1;
  }
  it->periodNanoseconds = period;
  it->dueNanoseconds = reactor::MonotonicNanoseconds() + period;
  it->pending = false;
  ArmEarliestTimer();
  return id;
}

BOOL KillTimer(HWND window, std::uintptr_t id) {
  auto removed =
      std::erase_if(timers, [&](const Timer& t) { return t.window == window && t.id == id; });
  ArmEarliestTimer();
  return removed > 0 ? TRUE : FALSE;
}

int GetMessageA(MSG* message, HWND /*window*/, UINT /*first*/, UINT /*last*/) {
  if (message == nullptr || !reactor::EnsureStarted()) return -1;
  if (takenSinceCollect >= kMessagesBetweenCollects) {
    takenSinceCollect = 0;
    if (!CollectAfterOutput(0)) return LoopEnded(-1);
  }
  for (;;) {
    if (TakeReady(message, true)) {
      ++takenSinceCollect;
      return message->message == WM_QUIT ? LoopEnded(0) : 1;
    }
    takenSinceCollect = 0;
    if (waitHook != nullptr) {
      EndTurn();
      WriteOperatorOutput();
      reactor::FlushSocketInterest();
      waitHook();
      if (!reactor::Collect(0)) return LoopEnded(-1);
    } else if (!CollectAfterOutput(-1)) {
      return LoopEnded(-1);
    }
  }
}

BOOL TranslateMessage(const MSG* /*message*/) { return FALSE; }

LRESULT DispatchMessageA(const MSG* message) {
  if (message == nullptr) return 0;
  Window* w = FindWindow(message->hwnd);
  if (w == nullptr) return 0;
  WNDPROC procedure = w->procedure;
  SOCKET guarded = reactor::BeginSocketDispatch(*message);
  HoldOperatorOutput();
  LRESULT result = procedure(message->hwnd, message->message, message->wParam, message->lParam);
  ReleaseOperatorOutput();
  reactor::EndSocketDispatch(guarded);
  return result;
}

BOOL IsDialogMessageA(HWND /*dialog*/, MSG* /*message*/) {
  // The operator back ends handle the dialog's keyboard themselves.
  return FALSE;
}

void DispatchPending(int waitMilliseconds) {
  if (!reactor::EnsureStarted()) return;
  bool ready = postedCount > 0 || AnyTimerPending() || reactor::HasSocketMessage();
  CollectAfterOutput(ready ? 0 : waitMilliseconds);
  // Only what is ready now. Timers and sockets become ready only in Collect;
  // messages that handlers post meanwhile wait for the next round, so a
  // nested loop always returns.
  std::size_t postedBudget = postedCount;
  MSG message;
  for (;;) {
    if (postedBudget > 0) {
      --postedBudget;
      if (TakePosted(&message)) {
        DispatchMessageA(&message);
        continue;
      }
      postedBudget = 0;
    }
    if (!TakeTimer(&message) && !reactor::TakeSocketMessage(&message)) break;
    DispatchMessageA(&message);
  }
  reactor::FlushSocketInterest();
  WakeIfMoreIsReady();
}

void SetCloseRequestWindow(HWND window) {
  reactor::EnsureStarted();
  closeRequestWindow = window;
}

int LoopDescriptor() { return reactor::EpollDescriptor(); }

void SetWaitHook(WaitHook hook) { waitHook = hook; }

void SetTurnEndHook(TurnEndHook hook) { turnEndHook = hook; }

TurnEndHook GetTurnEndHook() { return turnEndHook; }

}  // namespace platform
