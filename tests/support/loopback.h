// Plain system sockets for tests: the far end of a connection that a test
// drives through the platform layer. Kept apart from platform/sockets.h, whose
// constants share names with the system's socket macros.
#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

// A blocking TCP connection to 127.0.0.1:port; -1 on failure.
int ConnectLoopback(int port);
// The local port a socket descriptor is bound to; -1 on failure.
int LocalPort(int descriptor);
// Closes so that the peer gets a reset (SO_LINGER with a zero timeout).
void CloseWithReset(int descriptor);
// A connected pair of stream sockets (AF_UNIX); false on failure.
bool StreamPair(int descriptors[2]);
void SetSendBuffer(int descriptor, int bytes);
void SetNonBlocking(int descriptor);
// Writes all of `text`; false on failure.
bool WriteAll(int descriptor, const std::string& text);
// Writes what the socket takes now, without waiting: the count taken (0 when
// it takes nothing or has failed).
std::size_t SendAvailable(int descriptor, const char* bytes, std::size_t count);
// Reads what is waiting without blocking; -1 when the peer closed or reset
// the connection and nothing was read, else the number of bytes read (0 when
// nothing waits).
long ReadAvailable(int descriptor, std::string* into);
// Waits up to `milliseconds` for the descriptor to be readable.
bool WaitReadable(int descriptor, int milliseconds);
// A TCP port for a test's server that stays free until it binds: below the
// kernel's range of client source ports (so no connection of a parallel test
// takes it meanwhile), bound by nobody now, and reserved for the life of
// this process by a lock on its byte in a lock file that every test process
// shares (the end-to-end harness too), so no parallel test is given it.
// -1 when none is found.
int ReserveTestPort();

}  // namespace testsupport
