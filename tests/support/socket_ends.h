// Plain system sockets for the socket contract's tests: the far end of a
// connection that a test drives through the platform layer. Kept apart from
// platform/sockets.h, whose constants share names with the system's socket
// macros. Loopback clients are in console_operator.h.
#pragma once

#include <string>

namespace test_support {

// The local port a socket descriptor is bound to; -1 on failure.
int LocalPort(int descriptor);
// A connected pair of stream sockets (AF_UNIX); false on failure.
bool StreamPair(int descriptors[2]);
void SetSendBuffer(int descriptor, int bytes);
void SetNonBlocking(int descriptor);
// Reads and drops what is waiting, without blocking: -1 when the peer closed
// or reset the connection and nothing was read, else the number of bytes
// read (0 when nothing waits).
long DrainAvailable(int descriptor);
// Waits up to `milliseconds` for the descriptor to be readable.
bool WaitReadable(int descriptor, int milliseconds);

}  // namespace test_support
