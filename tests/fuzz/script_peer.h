// The far ends of the reactor fuzz target's connections, through the
// system's calls directly (kept apart from platform/sockets.h, whose names
// the system's socket headers define as macros).
#pragma once

#include <cstddef>
#include <string>

namespace fuzz_peer {

// A non-blocking TCP connection to 127.0.0.1:port, connected; -1 on failure.
int Connect(int port);
// The local port of a descriptor; -1 on failure.
int LocalPort(int descriptor);
// A connected pair of non-blocking stream sockets (AF_UNIX); false on failure.
bool Pair(int ends[2]);
// Writes what the socket takes now, without waiting; the count taken (0
// when it takes nothing or has failed).
std::size_t SendSome(int descriptor, const char* bytes, std::size_t count);
// Reads everything waiting, without waiting; false once the peer has closed
// or reset the connection.
bool Drain(int descriptor, std::string* into);
void ShutdownWrite(int descriptor);
void Close(int descriptor);
// Closes so that a TCP peer gets a reset (SO_LINGER with a zero timeout).
void Reset(int descriptor);
void SetSendBuffer(int descriptor, int bytes);

}  // namespace fuzz_peer
