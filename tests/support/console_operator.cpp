#include "support/console_operator.h"


#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/connection.h"
#include "engine/globals.h"
#include "platform/operator_ui.h"
#include "platform/sockets.h"
#include "platform/windowing.h"
#include "net/listener.h"
#include "shell/operator_window.h"
#include "shell/server.h"

namespace test_support {

namespace {

constexpr int LOG_LINE_CAPACITY = 512;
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

// Leaves the globals as a fresh process has them, so tests run in one
// process stay independent.
ConsoleServer::~ConsoleServer() {
  ShutdownServer();
  if (platform::IsWindow(mainDialog)) platform::DestroyWindow(mainDialog);
  mainDialog = 0;
  logThreshold = 0;
  mailPath[0] = '\0';
  listenPort = 0;
  settingsFile = nullptr;
}

int LogCount() {
  return static_cast<int>(
      platform::SendDlgItemMessageA(mainDialog, 101, platform::LB_GETCOUNT, 0, 0));
}

std::string LogLine(int index) {
  char line[LOG_LINE_CAPACITY] = {};
  const auto length = platform::SendDlgItemMessageA(
      mainDialog, 101, platform::LB_GETTEXT, static_cast<platform::WPARAM>(index),
      reinterpret_cast<platform::LPARAM>(line));
  if (length < 0) return {};
  return std::string(line, static_cast<std::size_t>(length));
}

std::string LogSince(int from) {
  std::string all;
  for (int i = from; i < LogCount(); ++i) {
    if (!all.empty()) all += "\n";
    all += LogLine(i);
  }
  return all;
}

bool PumpUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + HANG_GUARD;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    platform::DispatchPending(PUMP_WAIT_MS);
  }
  return true;
}

int ConnectionCount() {
  int count = 0;
  for (const Connection* c = connectionList; c != nullptr; c = c->next) ++count;
  return count;
}

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-test-XXXXXX").string();
  const char* made = mkdtemp(pattern.data());
  path_ = made != nullptr ? made : "";
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

void TempFolder::Write(const std::string& name, const std::string& content) const {
  std::ofstream(File(name), std::ios::binary) << content;
}

bool TempFolder::Exists(const std::string& name) const {
  return std::filesystem::exists(File(name));
}

std::string TempFolder::Read(const std::string& name) const {
  std::ifstream in(File(name), std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace test_support
