/*
 * Gives tests a dialog to log into and reads its log list back with list box messages. All access
 * goes through the global mainDialog, so EnsureOperatorDialog or another dialog's creation must
 * come first. A LogCount taken before an action serves as the mark from which LogLinesSince and
 * LogSince return what was added.
 */
#include "support/operator_log.h"

#include "engine/globals.h"
#include "platform/operator_ui.h"
#include "platform/windowing.h"

namespace testsupport {

namespace {

// LB_GETTEXT is given no buffer size, so the buffer must hold the longest line the list can
// return.
constexpr int LOG_LINE_CAPACITY = platform::LOG_LIST_LINE_SIZE;
constexpr char DIALOG_TEMPLATE[] = "DLGTAVRIN";

platform::LRESULT QuietDialogProc(platform::HWND, platform::UINT, platform::WPARAM,
                                  platform::LPARAM) {
  return 0;
}

}  // namespace

void EnsureOperatorDialog() {
  if (platform::IsWindow(mainDialog)) return;
  mainDialog = platform::CreateDialogParamA(programInstance, DIALOG_TEMPLATE,
                                            platform::GetDesktopWindow(), QuietDialogProc, 0);
}

int LogCount() {
  return static_cast<int>(platform::SendDlgItemMessageA(mainDialog, platform::LOG_LIST_ITEM,
                                                        platform::LB_GETCOUNT, 0, 0));
}

std::string LogLine(int index) {
  char line[LOG_LINE_CAPACITY] = {};
  const auto length = platform::SendDlgItemMessageA(
      mainDialog, platform::LOG_LIST_ITEM, platform::LB_GETTEXT,
      static_cast<platform::WPARAM>(index), reinterpret_cast<platform::LPARAM>(line));
  // A bad index gives a negative length, which would turn into a huge size in the cast below.
  if (length < 0) return {};
  return std::string(line, static_cast<std::size_t>(length));
}

std::vector<std::string> LogLinesSince(int mark) {
  std::vector<std::string> lines;
  // A mark equal to the current count gives an empty list.
  for (int i = mark; i < LogCount(); ++i) lines.push_back(LogLine(i));
  return lines;
}

std::vector<std::string> LogLines() { return LogLinesSince(0); }

std::string LogSince(int from) {
  std::string all;
  for (const std::string& line : LogLinesSince(from)) {
    if (!all.empty()) all += "\n";
    all += line;
  }
  return all;
}

bool LogHas(const std::string& text) {
  for (const std::string& line : LogLines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace testsupport
