// The operator dialog the unit tests log into, and its log list read back.
// One quiet dialog (its procedure answers nothing) serves the engine's and
// the store's tests; a test that needs the real operator window makes a
// ConsoleServer (console_operator.h) instead.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The console back end's quiet dialog as mainDialog, made when no dialog
// lives (the state guard keeps it for the next test).
void EnsureOperatorDialog();

int LogCount();
// Line `index` of the log list; "" past its end.
std::string LogLine(int index);
std::vector<std::string> LogLinesSince(int mark);
std::vector<std::string> LogLines();
// The lines from line `from` on, joined by "\n".
std::string LogSince(int from);
// Whether some log line contains `text`.
bool LogHas(const std::string& text);

}  // namespace testsupport
