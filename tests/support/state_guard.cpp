// Every unit test runs under this guard: what a test changes of the
// process-wide state (the globals of the engine, the shell and the network
// front end, the operator back end, the platform layer's hooks and test
// switches, the current directory, signal dispositions, the new-mail timer,
// the log list, and messages or a quit left in the loop) is put back as the
// test found it when the test ends, so the tests pass in one process in any
// order, as they do one per process. A fixture still sets what its tests
// need in SetUp; it need not undo it.
//
// Handles to live resources (the listening socket, the socket window) are
// not restored by value: the test that made them ends them (ShutdownServer),
// and a stale handle put back would close another test's socket.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "engine/commands.h"
#include "engine/globals.h"
#include "net/listener.h"
#include "platform/files.h"
#include "platform/io_record.h"
#include "platform/memory.h"
#include "platform/operator_backend.h"
#include "platform/operator_ui.h"
#include "platform/windowing.h"
#include "shell/operator_window.h"
#include "shell/server.h"
#include "store/delivery.h"

namespace {

// The signals a test may set a disposition for. Not SIGPIPE: the socket
// layer ignores it once for the process (the first WSAStartup), and every
// later test relies on that as the server does.
constexpr std::array<int, 5> GUARDED_SIGNALS = {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM};

// A test leaves at most a queue's worth of messages; the bound only guards
// against a handler that posts again each time it runs.
constexpr int LEFTOVER_MESSAGE_LIMIT = 100000;

struct SavedState {
  char localHostName[HOST_NAME_SIZE];
  platform::HINSTANCE programInstance;
  char programCaption[CAPTION_SIZE];
  platform::HWND mainDialog;
  char mailPath[MAIL_PATH_SIZE];
  int logThreshold;
  int quitRequested;
  int listenPort;
  int newMailFlag;
  const char* settingsFile;
  std::filesystem::path directory;
  struct sigaction dispositions[GUARDED_SIGNALS.size()];
};

class StateGuard : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    std::memcpy(saved_.localHostName, localHostName, sizeof localHostName);
    saved_.programInstance = programInstance;
    std::memcpy(saved_.programCaption, programCaption, sizeof programCaption);
    saved_.mainDialog = mainDialog;
    std::memcpy(saved_.mailPath, mailPath, sizeof mailPath);
    saved_.logThreshold = logThreshold;
    saved_.quitRequested = quitRequested;
    saved_.listenPort = listenPort;
    saved_.newMailFlag = newMailFlag;
    saved_.settingsFile = settingsFile;
    std::error_code ignored;
    saved_.directory = std::filesystem::current_path(ignored);
    for (std::size_t i = 0; i < GUARDED_SIGNALS.size(); ++i) {
      sigaction(GUARDED_SIGNALS[i], nullptr, &saved_.dispositions[i]);
    }
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    // A timer the test left running would fire in a later test's loop.
    if (platform::IsWindow(mainDialog)) platform::KillTimer(mainDialog, NEW_MAIL_TIMER);
    DrainTheLoop();
    platform::RegisterWindowOperator(nullptr);
    platform::UseConsoleOperator();
    platform::SetWaitHook(nullptr);
    // A group a test left waiting is committed (its clients are gone), and
    // the loop's hooks are the test's own.
    CommitDeliveryGroup();
    platform::SetTurnEndHook(nullptr);
    platform::SetIoRecorderForTest(nullptr);
    platform::SetSyncFailureForTest(platform::FALSE);
    platform::SetCloseRequestWindow(0);
    platform::SetWriteLimitForTest(-1);
    platform::SetTruncateFailureForTest(platform::FALSE);
    platform::FailAllocationsForTest(0, 0);

    std::memcpy(localHostName, saved_.localHostName, sizeof localHostName);
    programInstance = saved_.programInstance;
    std::memcpy(programCaption, saved_.programCaption, sizeof programCaption);
    // The dialog the test found comes back while it lives; a dialog made
    // during the test for the process (the engine's quiet one) stays when
    // there was none before, or the dialog table would fill up with them.
    if (platform::IsWindow(saved_.mainDialog)) mainDialog = saved_.mainDialog;
    std::memcpy(mailPath, saved_.mailPath, sizeof mailPath);
    logThreshold = saved_.logThreshold;
    quitRequested = saved_.quitRequested;
    listenPort = saved_.listenPort;
    newMailFlag = saved_.newMailFlag;
    settingsFile = saved_.settingsFile;
    if (platform::IsWindow(mainDialog)) {
      platform::SendDlgItemMessageA(mainDialog, platform::LOG_LIST_ITEM, platform::LB_RESETCONTENT,
                                    0, 0);
    }
    std::error_code ignored;
    if (!saved_.directory.empty()) std::filesystem::current_path(saved_.directory, ignored);
    for (std::size_t i = 0; i < GUARDED_SIGNALS.size(); ++i) {
      sigaction(GUARDED_SIGNALS[i], &saved_.dispositions[i], nullptr);
    }
  }

  // Messages the test posted and never dispatched, and a quit it posted
  // without running the loop, would reach the next test's loop (or fill the
  // queue): they are handled here, and the quit is taken, by a loop that
  // ends at once with a quit of its own.
  static void DrainTheLoop() {
    platform::PostQuitMessage(0);
    platform::MSG message;
    for (int handled = 0; handled < LEFTOVER_MESSAGE_LIMIT; ++handled) {
      if (platform::GetMessageA(&message, 0, 0, 0) <= 0) return;
      platform::DispatchMessageA(&message);
    }
  }

  SavedState saved_ = {};
};

// Installed before main runs the tests; gtest owns the listener from here.
const bool installed = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new StateGuard);
  return true;
}();

}  // namespace
