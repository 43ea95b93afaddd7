// For tests of the network front end and the shell: a console operator
// window made as start-up makes it (mainDialog set, socket library started)
// and the loop pumped until a condition holds (with a generous hang guard,
// never a timing assertion). The log list is read back through
// operator_log.h, loopback clients and ports come from loopback.h, folders
// from temp_dir.h; all three are included here for the tests' convenience.
#pragma once

#include <functional>
#include <string>

#include "platform/types.h"
#include "support/loopback.h"
#include "support/operator_log.h"
#include "support/temp_dir.h"

namespace testsupport {

// WSAStartup, the console back end and the operator window (MainDialogProc)
// as mainDialog. Ends the server and resets the globals when it goes.
class ConsoleServer {
 public:
  ConsoleServer();
  ~ConsoleServer();
  ConsoleServer(const ConsoleServer&) = delete;
  ConsoleServer& operator=(const ConsoleServer&) = delete;
};

// Ends the server as the close request does (ShutdownServer, the window
// destroyed) and leaves the shell's globals as a fresh process has them, so
// tests run in one process stay independent.
void EndServerAndResetGlobals();

// Dispatches the loop until `done` holds; false after the hang guard.
bool PumpUntil(const std::function<bool()>& done);
// Reads from `descriptor` while pumping until `text` has arrived or the peer
// closed; returns everything read.
std::string PumpAndRead(int descriptor, const std::string& text);
// Pumps until the peer has closed `descriptor` (end of stream or a reset);
// false after the hang guard. What arrived before is in `bytes`.
bool PumpUntilClosed(int descriptor, std::string* bytes);

// The number of records on connectionList.
int ConnectionCount();

}  // namespace testsupport
