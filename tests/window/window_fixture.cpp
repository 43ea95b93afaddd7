/*
 * Runs Qt's event loop for the tests and records what a test dialog hears. SetUpTestSuite must
 * have created the application before anything is pumped. The list of heard messages is shared:
 * SetUp clears it, and TearDown uses it to learn whether a quit message is waiting.
 */
#include "window_fixture.h"

#include <chrono>

#include <QApplication>
#include <QTimer>

namespace window_test {

using namespace platform;

std::vector<Heard> heard;

LRESULT RecordingProc(HWND window, UINT message, WPARAM wParam, LPARAM) {
  heard.push_back({message, wParam});
  switch (message) {
    case WM_CLOSE:
      DestroyWindow(window);
      return 1;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 1;
    default:
      return 0;
  }
}

int CountHeard(UINT message, WPARAM wParam) {
  int count = 0;
  for (const Heard& h : heard) {
    if (h.message == message && h.wParam == wParam) ++count;
  }
  return count;
}

bool PumpUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

void PumpReady() {
  // Several rounds, because handling one event can post another.
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

void WhenReady(std::function<bool()> ready, std::function<void()> action) {
  auto* poll = new QTimer;
  poll->setInterval(10);
  QObject::connect(poll, &QTimer::timeout, [poll, ready, action] {
    if (!ready()) return;
    // Stopped before the action runs: the action may enter a nested loop, where a running timer
    // would start it again.
    poll->stop();
    poll->deleteLater();
    action();
  });
  poll->start();
}

void WindowTest::SetUpTestSuite() {
  // A process can hold one QApplication, so later suites reuse the first.
  if (QApplication::instance() != nullptr) return;
  static TempDir runtime;
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  if (getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Static because QApplication keeps referring to argc and argv for its whole life.
  static int argc = 1;
  static char name[] = "tavrin_window_tests";
  static char* argv[] = {name, nullptr};
  ASSERT_TRUE(UseWindowOperator(&argc, argv));
}

void WindowTest::SetUp() {
  heard.clear();
  PumpReady();
}

void WindowTest::TearDown() {
  if (dialog_ != 0 && IsWindow(dialog_)) DestroyWindow(dialog_);
  // The quit message that the recording procedure posted stays out of the
  // next test: take it.
  if (CountHeard(WM_DESTROY, 0) > 0) {
    // GetMessageA returns 0 on the quit message, which ends the loop with the queue drained up to
    // it.
    MSG message;
    while (GetMessageA(&message, 0, 0, 0) > 0) DispatchMessageA(&message);
  }
  PumpReady();
}

HWND WindowTest::MakeDialog(WNDPROC procedure) {
  dialog_ = CreateDialogParamA(0, "DLGTAVRIN", GetDesktopWindow(), procedure, 0);
  EXPECT_NE(dialog_, 0u);
  ShowWindow(dialog_, SW_SHOWNORMAL);
  PumpReady();
  return dialog_;
}

}  // namespace window_test
