/*
 * Makes and tears down the operator window for a test and drives the dispatch loop from the test's
 * own thread. PumpUntil is the one loop; the two reading helpers are conditions run by it. The
 * window and settings are process globals, so keep one ConsoleServer at a time.
 */
#include "support/console_operator.h"

#include <chrono>

#include "engine/connection.h"
#include "engine/globals.h"
#include "net/listener.h"
#include "platform/operator_ui.h"
#include "platform/sockets.h"
#include "platform/windowing.h"
#include "shell/operator_window.h"
#include "shell/server.h"

namespace testsupport {

namespace {

constexpr auto HANG_GUARD = std::chrono::seconds(20);
constexpr int PUMP_WAIT_MS = 10;

}  // namespace

ConsoleServer::ConsoleServer() {
  platform::WSADATA data;
  platform::WSAStartup(0x0101, &data);
  platform::UseConsoleOperator();
  programInstance = 1;
  mainDialog = platform::CreateDialogParamA(programInstance, "DLGTAVRIN",
                                            platform::GetDesktopWindow(), MainDialogProc, 0);
  platform::ShowWindow(mainDialog, platform::SW_SHOWNORMAL);
}

ConsoleServer::~ConsoleServer() { EndServerAndResetGlobals(); }

void EndServerAndResetGlobals() {
  ShutdownServer();
  // Skipped when the window has already been destroyed, as by a test that closed it.
  if (platform::IsWindow(mainDialog)) platform::DestroyWindow(mainDialog);
  mainDialog = 0;
  logThreshold = 0;
  mailPath[0] = '\0';
  listenPort = 0;
  settingsFile = nullptr;
}

bool PumpUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + HANG_GUARD;
  // The condition comes before the clock, so one that already holds succeeds without dispatching.
  // It runs once per round and may collect bytes as it goes.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    platform::DispatchPending(PUMP_WAIT_MS);
  }
  return true;
}

std::string PumpAndRead(int descriptor, const std::string& text) {
  std::string bytes;
  // The result is dropped: after the hang guard the caller gets whatever arrived.
  PumpUntil([&] {
    const long count = ReadOrClosed(descriptor, &bytes);
    // Searches all the bytes so far, so a text split over two reads is still found.
    return count < 0 || bytes.find(text) != std::string::npos;
  });
  return bytes;
}

bool PumpUntilClosed(int descriptor, std::string* bytes) {
  return PumpUntil([&] { return ReadOrClosed(descriptor, bytes) < 0; });
}

int ConnectionCount() {
  int count = 0;
  for (const Connection* c = connectionList; c != nullptr; c = c->next) ++count;
  return count;
}

}  // namespace testsupport
