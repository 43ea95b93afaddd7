// For tests of the network front end and the shell: a console operator
// window made as start-up makes it (mainDialog set, socket library started),
// the log list read back, a listening port, and the loop pumped until a
// condition holds (with a generous hang guard, never a timing assertion),
// loopback clients. Folders come from temp_dir.h.
#pragma once

#include <functional>
#include <string>

#include "platform/types.h"

namespace test_support {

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

int LogCount();
std::string LogLine(int index);
// The lines added since line `from`, joined by "\n".
std::string LogSince(int from);

// A TCP port for a test server, reserved for this process (see
// testsupport::ReserveTestPort).
int FreePort();
// A descriptor listening on every address at `port` (SO_REUSEADDR, as the
// server's listener), or -1.
int ListenOn(int port);
// A blocking loopback client connected to `port`, or -1.
int ConnectTo(int port);
// Reads what has arrived without waiting; "" when nothing has.
std::string ReadAvailable(int descriptor);
void SendAll(int descriptor, const std::string& bytes);
// Closes with a reset (SO_LINGER zero) instead of an orderly end.
void ResetAndClose(int descriptor);
void CloseDescriptor(int descriptor);
// What is waiting, without blocking, appended to `bytes`: -1 when the peer
// closed or reset the connection, else the number of bytes read.
long ReadOrClosed(int descriptor, std::string* bytes);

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

}  // namespace test_support
