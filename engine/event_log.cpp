// The event log (the operator window's list box), alerts and time stamps.
#include "engine/event_log.h"

#include <charconv>
#include <cstring>

#include "engine/catalogue.h"
#include "engine/globals.h"
#include "platform/clock.h"
#include "platform/operator_ui.h"
#include "store/delivery.h"

namespace {

constexpr int kTimeWorkSize = 256;  // strftime's limit for the stamp
constexpr int kFormatSize = 64;     // the stamp's format text
constexpr int kNumberSize = 16;     // a decimal int and its NUL

// Boxes open at once, each waiting in its own nested loop further up the
// stack. The loop of one box runs the handlers that raise the next (every
// accept alerts the last socket error again), so a client that only keeps
// connecting would otherwise nest loops until the stack overflows.
int openAlertBoxes;

bool LevelIsLogged(int flags) { return (flags & LOG_LEVEL_MASK) >= logThreshold; }

// The line's index in the list, which is the number of lines before it: the
// count after it is one more, without asking the list again per line.
int AppendToList(const char* line) {
  return static_cast<int>(platform::SendDlgItemMessageA(mainDialog, platform::LOG_LIST_ITEM,
                                                        platform::LB_ADDSTRING, 0,
                                                        reinterpret_cast<platform::LPARAM>(line)));
}

// Past LOG_LIST_LIMIT lines the list is emptied and left with the reset line
// alone; `stamp` is the stamp of the line just added, or empty for a new one.
void KeepListBounded(int lineCount, const char* stamp) {
  if (lineCount <= LOG_LIST_LIMIT) return;
  platform::SendDlgItemMessageA(mainDialog, platform::LOG_LIST_ITEM, platform::LB_RESETCONTENT, 0,
                                0);
  char freshStamp[STAMP_SIZE];
  if (stamp[0] == '\0') {
    FormatTimeStamp(freshStamp, LOG_STAMP_LENGTH);
    stamp = freshStamp;
  }
  char limit[kNumberSize];
  auto written = std::to_chars(limit, limit + kNumberSize - 1, LOG_LIST_LIMIT);
  *written.ptr = '\0';
  char format[LOG_TEXT_SIZE];
  LoadText(TEXT_LOG_RESET, format, LOG_TEXT_SIZE);
  char line[LOG_TEXT_SIZE];
  ExpandText(line, LOG_TEXT_SIZE, format, stamp, limit);
  AppendToList(line);
}

// Adds a line and keeps the list within its bound; `stamp` as above.
void AddBoundedLine(const char* line, const char* stamp) {
  KeepListBounded(AppendToList(line) + 1, stamp);
}

// Builds the event's line, stamped when flags ask for it (stamp then holds
// the stamp, else it is empty). False when the text number has no text.
bool ComposeEventLine(int flags, int textId, const char* a, const char* b,
                      char (&line)[LOG_TEXT_SIZE], char (&stamp)[STAMP_SIZE]) {
  stamp[0] = '\0';
  char text[LOG_TEXT_SIZE];
  if (LoadText(textId, text, LOG_TEXT_SIZE) == 0) return false;
  if ((flags & LOG_FLAG_STAMP) == 0) {
    ExpandText(line, LOG_TEXT_SIZE, text, a, b);
    return true;
  }
  char expansion[LOG_TEXT_SIZE];
  ExpandText(expansion, LOG_TEXT_SIZE, text, a, b);
  FormatTimeStamp(stamp, LOG_STAMP_LENGTH);
  char format[LOG_TEXT_SIZE];
  LoadText(TEXT_STAMPED_LINE, format, LOG_TEXT_SIZE);
  ExpandText(line, LOG_TEXT_SIZE, format, stamp, expansion);
  return true;
}

}  // namespace

void LogEvent(int flags, int textId, const char* a, const char* b) {
  if (!LevelIsLogged(flags)) return;
  char line[LOG_TEXT_SIZE];
  char stamp[STAMP_SIZE];
  if (!ComposeEventLine(flags, textId, a, b, line, stamp)) return;
  AddBoundedLine(line, stamp);
}

void AddLogLine(const char* line) { AddBoundedLine(line != nullptr ? line : "", ""); }

void Alert(int textId, const char* a, const char* b) {
  // A box runs a nested loop, and whatever the alert is about may make the
  // operator look at the mailbox: the deliveries that wait for their group's commit
  // are committed (and answered) first.
  CommitDeliveryGroup();
  // While minimized: the same line LogEvent(LOG_STAMPED_DEBUG, ...) would add. The console
  // also shows it on standard error, where a high logThreshold cannot hide it.
  // With ALERT_BOX_LIMIT boxes open, further alerts take the same form.
  const bool minimized =
      platform::IsIconic(mainDialog) != platform::FALSE || openAlertBoxes >= ALERT_BOX_LIMIT;
  char line[LOG_TEXT_SIZE];
  char stamp[STAMP_SIZE];
  if (!ComposeEventLine(minimized ? LOG_STAMPED_DEBUG : 0, textId, a, b, line, stamp)) return;
  if (minimized) {
    if (LevelIsLogged(LOG_STAMPED_DEBUG)) AddBoundedLine(line, stamp);
    platform::EchoAlertToStandardError(line);
    return;
  }
  platform::MessageBeep(platform::MB_ICONEXCLAMATION);
  ++openAlertBoxes;
  platform::MessageBoxA(0, line, programCaption, platform::MB_ICONEXCLAMATION | platform::MB_OK);
  --openAlertBoxes;
}

int FormatTimeStamp(char* buffer, int maxLength) {
  if (buffer == nullptr) return 0;
  char work[kTimeWorkSize];
  work[0] = '\0';
  std::time_t now = platform::time(nullptr);
  const std::tm* local = platform::localtime(&now);
  if (local != nullptr) {
    char format[kFormatSize];
    LoadText(TEXT_TIME_STAMP_FORMAT, format, kFormatSize);
    if (platform::strftime(work, kTimeWorkSize, format, local) == 0) {
      // Nothing formatted: asctime's form, without its line feed.
      work[0] = '\0';
      const char* fallback = platform::asctime(local);
      if (fallback != nullptr) {
        std::size_t length = std::strcspn(fallback, "\n");
        if (length > kTimeWorkSize - 1) length = kTimeWorkSize - 1;
        std::memcpy(work, fallback, length);
        work[length] = '\0';
      }
    }
  }
  std::size_t length = std::strlen(work);
  std::size_t wanted = maxLength > 0 ? static_cast<std::size_t>(maxLength) : 0;
  if (length > wanted) length = wanted;
  std::memcpy(buffer, work, length);
  buffer[length] = '\0';
  return 0;
}
