// Plain system sockets for tests: the far end of a connection that a test
// drives through the platform layer (a loopback client, a listening port,
// one end of a socket pair). Kept apart from platform/sockets.h, whose
// constants share names with the system's socket macros.
#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

// A TCP port for a test's server that stays free until it binds: below the
// kernel's range of client source ports (so no connection of a parallel test
// takes it meanwhile), bound by nobody now, and reserved for the life of
// this process by a lock on its byte in a lock file that every test process
// shares (the end-to-end harness too), so no parallel test is given it.
// -1 when none is found.
int FreePort();
// A descriptor listening on every address at `port` (SO_REUSEADDR, as the
// server's listener), or -1.
int ListenOn(int port);
// A blocking TCP connection to 127.0.0.1:port; -1 on failure.
int ConnectLoopback(int port);
// The local port a socket descriptor is bound to; -1 on failure.
int LocalPort(int descriptor);

// A connected pair of blocking stream sockets (AF_UNIX, close-on-exec);
// receiveBuffer > 0 sets SO_RCVBUF on the first. False on failure.
bool StreamPair(int ends[2], int receiveBuffer = 0);
// StreamPair with both ends non-blocking, as the engine's socket and a test
// end that must never wait want them; aborts when the system gives none.
void MakeSocketPair(int ends[2], int receiveBuffer);
void SetSendBuffer(int descriptor, int bytes);
void SetNonBlocking(int descriptor);
// Bytes waiting to be read on the descriptor.
int PendingBytes(int descriptor);
// The receive buffer size the system reports for the descriptor.
int ReceiveBufferOf(int descriptor);

// Writes all of `count` bytes (all of `text`), waiting while the socket is
// full if it blocks; false on failure (a non-blocking socket that is full).
bool WriteAll(int descriptor, const char* bytes, std::size_t count);
bool WriteAll(int descriptor, const std::string& text);
// Writes what the socket takes now, without waiting: the count taken (0 when
// it takes nothing or has failed).
std::size_t SendAvailable(int descriptor, const char* bytes, std::size_t count);
// What is waiting, without blocking, appended to `bytes` (dropped when it is
// null): -1 when the peer closed or reset the connection and nothing was
// read, else the number of bytes read (0 when nothing waits).
long ReadOrClosed(int descriptor, std::string* bytes);
// Everything readable now, without waiting; "" when nothing has arrived.
std::string ReadAvailable(int descriptor);
// Waits up to `milliseconds` for the descriptor to be readable.
bool WaitReadable(int descriptor, int milliseconds);

// The end for writing shut (the peer's next read gives 0).
void ShutdownWrite(int descriptor);
// Closes so that the peer gets a reset (SO_LINGER with a zero timeout).
void CloseWithReset(int descriptor);
void CloseDescriptor(int descriptor);

}  // namespace testsupport
