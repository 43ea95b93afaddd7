#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/windowing.h"
#include "support/console_operator.h"

using namespace platform;
using testsupport::PumpUntil;

namespace {

// What the test procedures heard, in order.
struct Heard {
  HWND window;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};
std::vector<Heard> heard;

LRESULT Recorder(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  heard.push_back({window, message, wParam, lParam});
  return static_cast<LRESULT>(message) + 1000;
}

class Windowing : public ::testing::Test {
 protected:
  void SetUp() override {
    heard.clear();
    // Leave no earlier test's messages behind.
    DispatchPending(0);
    heard.clear();
  }
};

TEST_F(Windowing, ClassesAndWindows) {
  WNDCLASSA wc;
  wc.lpfnWndProc = Recorder;
  wc.lpszClassName = "WindowingTestClass";
  WORD atom = RegisterClassA(&wc);
  EXPECT_NE(atom, 0);
  EXPECT_EQ(RegisterClassA(&wc), 0) << "a class exists once";
  WNDCLASSA nameless;
  nameless.lpfnWndProc = Recorder;
  EXPECT_EQ(RegisterClassA(&nameless), 0);

  HWND a = CreateWindowExA(0, "windowingtestclass", "", WS_CHILD, CW_USEDEFAULT, CW_USEDEFAULT,
                           CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, 0, nullptr);
  ASSERT_NE(a, 0u) << "class names match without regard to case";
  EXPECT_EQ(CreateWindowExA(0, "NoSuchClass", "", 0, 0, 0, 0, 0, 0, 0, 0, nullptr), 0u);
  EXPECT_TRUE(IsWindow(a));
  EXPECT_EQ(SendMessageA(a, WM_USER + 7, 3, 4), static_cast<LRESULT>(WM_USER + 7 + 1000));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].wParam, 3u);

  EXPECT_TRUE(DestroyWindow(a));
  EXPECT_FALSE(IsWindow(a));
  EXPECT_FALSE(DestroyWindow(a));
  EXPECT_EQ(heard.back().message, WM_DESTROY);
  EXPECT_EQ(SendMessageA(a, WM_USER, 0, 0), 0);

  HWND b = CreateProcedureWindow(Recorder, 0);
  EXPECT_NE(b, a) << "handles are never reused";
  EXPECT_NE(b, 0u);
  DestroyWindow(b);
  EXPECT_TRUE(UnregisterClassA("WindowingTestClass", 0));
  EXPECT_FALSE(UnregisterClassA("WindowingTestClass", 0));
}

TEST_F(Windowing, DestroyingAParentDestroysItsChildren) {
  HWND parent = CreateProcedureWindow(Recorder, 0);
  HWND child = CreateProcedureWindow(Recorder, parent);
  DestroyWindow(parent);
  EXPECT_FALSE(IsWindow(child));
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].window, parent) << "the parent hears WM_DESTROY first";
  EXPECT_EQ(heard[1].window, child);
}

TEST_F(Windowing, PostedMessagesArriveInOrderAndNotForDestroyedWindows) {
  HWND a = CreateProcedureWindow(Recorder, 0);
  HWND gone = CreateProcedureWindow(Recorder, 0);
  EXPECT_TRUE(PostMessageA(a, WM_USER + 1, 1, 0));
  EXPECT_TRUE(PostMessageA(gone, WM_USER + 2, 2, 0));
  EXPECT_TRUE(PostMessageA(a, WM_USER + 3, 3, 0));
  DestroyWindow(gone);
  EXPECT_FALSE(PostMessageA(gone, WM_USER, 0, 0));
  heard.clear();
  // The loop descriptor is readable while messages wait.
  pollfd p{LoopDescriptor(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 5000), 1);
  DispatchPending(0);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].message, WM_USER + 1);
  EXPECT_EQ(heard[1].message, WM_USER + 3);
  DestroyWindow(a);
}

TEST_F(Windowing, GetMessageReturnsPostsThenQuit) {
  HWND a = CreateProcedureWindow(Recorder, 0);
  PostMessageA(a, WM_USER + 5, 9, 10);
  PostQuitMessage(7);
  MSG m;
  ASSERT_EQ(GetMessageA(&m, 0, 0, 0), 1);
  EXPECT_EQ(m.hwnd, a);
  EXPECT_EQ(m.message, WM_USER + 5);
  EXPECT_FALSE(IsDialogMessageA(a, &m));
  TranslateMessage(&m);
  EXPECT_EQ(DispatchMessageA(&m), static_cast<LRESULT>(WM_USER + 5 + 1000));
  EXPECT_EQ(GetMessageA(&m, 0, 0, 0), 0);
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 7u);
  DestroyWindow(a);
}

TEST_F(Windowing, NestedDispatchLeavesQuitToTheMainLoop) {
  HWND a = CreateProcedureWindow(Recorder, 0);
  PostQuitMessage(0);
  PostMessageA(a, WM_USER, 0, 0);
  DispatchPending(0);
  EXPECT_EQ(heard.size(), 1u);
  MSG m;
  EXPECT_EQ(GetMessageA(&m, 0, 0, 0), 0);
  DestroyWindow(a);
}

// A procedure that posts to itself on every message: a nested loop must still
// return.
LRESULT Reposter(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_USER) {
    heard.push_back({window, message, wParam, lParam});
    PostMessageA(window, WM_USER, wParam + 1, 0);
  }
  return 0;
}

TEST_F(Windowing, DispatchPendingReturnsWhenHandlersKeepPosting) {
  HWND a = CreateProcedureWindow(Reposter, 0);
  PostMessageA(a, WM_USER, 0, 0);
  DispatchPending(0);
  EXPECT_EQ(heard.size(), 1u);
  DispatchPending(0);
  EXPECT_EQ(heard.size(), 2u);
  DestroyWindow(a);
  DispatchPending(0);
  EXPECT_EQ(heard.size(), 2u) << "posts to a destroyed window are dropped";
}

TEST_F(Windowing, TimersTickRestartAndStop) {
  HWND a = CreateProcedureWindow(Recorder, 0);
  EXPECT_EQ(SetTimer(a, 2600, 10, nullptr), 2600u);
  EXPECT_EQ(SetTimer(0, 1, 10, nullptr), 0u) << "no window, no timer";
  auto ticks = [] {
    int n = 0;
    for (const Heard& h : heard) n += h.message == WM_TIMER && h.wParam == 2600;
    return n;
  };
  ASSERT_TRUE(PumpUntil([&] { return ticks() >= 3; }));
  // Setting the same id again keeps one timer, with the new period.
  SetTimer(a, 2600, 60 * 60 * 1000, nullptr);
  heard.clear();
  DispatchPending(50);
  EXPECT_EQ(ticks(), 0);
  EXPECT_TRUE(KillTimer(a, 2600));
  EXPECT_FALSE(KillTimer(a, 2600));

  SetTimer(a, 5, 10, nullptr);
  DestroyWindow(a);
  heard.clear();
  DispatchPending(50);
  EXPECT_TRUE(heard.empty()) << "a destroyed window's timers stop";
}

// Setting a running timer again restarts its period, as every delivery does
// with the new-mail timer, though the loop's timer stays armed for the
// earlier time: no tick comes sooner than a whole period after the last set,
// and the tick still comes. Only lower bounds are checked, so a slow machine
// cannot fail it.
std::vector<std::chrono::steady_clock::time_point> tickTimes;

LRESULT TickTimer(HWND, UINT message, WPARAM, LPARAM) {
  if (message == WM_TIMER) tickTimes.push_back(std::chrono::steady_clock::now());
  return 0;
}

TEST_F(Windowing, SettingATimerAgainRestartsItsPeriod) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  constexpr UINT kPeriodMs = 200;
  constexpr int kRestarts = 4;
  tickTimes.clear();
  HWND a = CreateProcedureWindow(TickTimer, 0);
  std::vector<steady_clock::time_point> setTimes;
  for (int i = 0; i < kRestarts; ++i) {
    setTimes.push_back(steady_clock::now());
    ASSERT_EQ(SetTimer(a, 9, kPeriodMs, nullptr), 9u);
    const auto halfway = setTimes.back() + milliseconds(kPeriodMs / 2);
    while (steady_clock::now() < halfway) DispatchPending(kPeriodMs / 10);
  }
  ASSERT_TRUE(PumpUntil([] { return !tickTimes.empty(); }));
  KillTimer(a, 9);
  for (const auto& tick : tickTimes) {
    auto lastSet = setTimes.front();
    for (const auto& set : setTimes) {
      if (set <= tick) lastSet = set;
    }
    EXPECT_GE(tick - lastSet, milliseconds(kPeriodMs));
  }
  DestroyWindow(a);
}

TEST_F(Windowing, WaitHookRunsInsteadOfBlocking) {
  static int hookCalls = 0;
  static HWND target = 0;
  hookCalls = 0;
  target = CreateProcedureWindow(Recorder, 0);
  SetWaitHook([] {
    ++hookCalls;
    PostMessageA(target, WM_USER + 9, 0, 0);
  });
  MSG m;
  ASSERT_EQ(GetMessageA(&m, 0, 0, 0), 1);
  EXPECT_EQ(m.message, WM_USER + 9);
  EXPECT_EQ(hookCalls, 1);
  SetWaitHook(nullptr);
  DestroyWindow(target);
}

// The turn-end hook runs each time the loop is about to look at its sources
// again (before it waits, in DispatchPending, before the toolkit's wait
// hook) and when the loop ends; messages the loop takes without a look at
// its sources run none.
TEST_F(Windowing, TurnEndHookRunsWhereTheLoopLooksAgain) {
  static std::vector<std::string> order;
  static HWND target = 0;
  order.clear();
  target = CreateProcedureWindow(Recorder, 0);
  SetTurnEndHook([] {
    order.emplace_back("turn end");
    if (order.size() == 1) PostMessageA(target, WM_USER + 1, 0, 0);
  });
  PostMessageA(target, WM_USER, 0, 0);
  MSG m;
  ASSERT_EQ(GetMessageA(&m, 0, 0, 0), 1);
  EXPECT_EQ(m.message, WM_USER);
  EXPECT_TRUE(order.empty());
  // Nothing is ready: the turn ends, and what the hook posted comes next.
  ASSERT_EQ(GetMessageA(&m, 0, 0, 0), 1);
  EXPECT_EQ(m.message, WM_USER + 1);
  DispatchPending(0);
  SetWaitHook([] {
    order.emplace_back("wait");
    PostMessageA(target, WM_USER + 2, 0, 0);
  });
  ASSERT_EQ(GetMessageA(&m, 0, 0, 0), 1);
  EXPECT_EQ(m.message, WM_USER + 2);
  SetWaitHook(nullptr);
  PostQuitMessage(0);
  ASSERT_EQ(GetMessageA(&m, 0, 0, 0), 0);
  EXPECT_EQ(order,
            (std::vector<std::string>{"turn end", "turn end", "turn end", "wait", "turn end"}));
  SetTurnEndHook(nullptr);
  DestroyWindow(target);
}

// The close signals are read by the loop once it is used; each one becomes
// WM_CLOSE to the named window, or the quit message when none is named. Run
// in a child so that the test binary's own signal state is untouched.
TEST(WindowingSignals, CloseSignalsBecomeWmClose) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failures = 0;
    HWND a = CreateProcedureWindow(Recorder, 0);
    SetCloseRequestWindow(a);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      heard.clear();
      raise(sig);
      for (int i = 0; i < 200 && heard.empty(); ++i) DispatchPending(100);
      if (heard.size() != 1 || heard[0].message != WM_CLOSE || heard[0].window != a) ++failures;
    }
    SetCloseRequestWindow(0);
    raise(SIGTERM);
    MSG m;
    if (GetMessageA(&m, 0, 0, 0) != 0) ++failures;
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
