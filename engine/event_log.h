// The event log, operator alerts and time stamps.
//
// LogEvent(flags, textId, a, b): flags & 7 is the event's level, dropped when
//   below logThreshold; bit 8 asks for a time stamp ("%s> %s"). Lines are cut
//   to 127 characters; past 1000 lines the log is emptied and given the reset
//   line alone. Never blocks, never dispatches.
// Alert(textId, a, b): a warning box captioned programCaption, or while the
//   operator window is minimized a time-stamped log line (in the console also
//   on standard error). The box runs a nested event loop: callers must expect
//   any other handler, this connection's close included, to have run when it
//   returns. While ALERT_BOX_LIMIT boxes are open, a further alert becomes
//   the log line instead, so nested loops stay bounded.
// FormatTimeStamp(buffer, maxLength): "Fri, 17 Dec 93 09:22:05 EST" in local
//   time with the zone's name, English names, cut to maxLength; buffer must
//   hold maxLength + 1 bytes. Returns 0.
#pragma once

constexpr int LOG_TEXT_SIZE = 128;    // expansion and log line, 127 + NUL
constexpr int STAMP_SIZE = 32;        // a time stamp of up to 30 characters
constexpr int LOG_STAMP_LENGTH = 30;  // stamps of log lines and records
constexpr int GREETING_STAMP_LENGTH = 40;
constexpr int LOG_LIST_LIMIT = 1000;  // lines between two resets
constexpr int LOG_FLAG_STAMP = 8;
constexpr int LOG_LEVEL_MASK = 7;
// The levels in use, which are also the two thresholds the operator chooses
// between (logThreshold): the dialogue's trace, connections and alerts made
// log lines are debug events.
constexpr int LOG_LEVEL_NORMAL = 0;
constexpr int LOG_LEVEL_DEBUG = 2;
// A debug event with its time stamp (10).
constexpr int LOG_STAMPED_DEBUG = LOG_FLAG_STAMP | LOG_LEVEL_DEBUG;
constexpr int ALERT_BOX_LIMIT = 8;  // alert boxes open at once

void LogEvent(int flags, int textId, const char* a = nullptr, const char* b = nullptr);
void Alert(int textId, const char* a = nullptr, const char* b = nullptr);
int FormatTimeStamp(char* buffer, int maxLength);

// Adds a line to the log list directly, without level test or stamp (the
// spool step's message line). It counts toward the 1000-line limit, and a
// line past the limit resets the list just as LogEvent's do, so the list stays
// bounded also while a high logThreshold lets only these lines through.
void AddLogLine(const char* line);
