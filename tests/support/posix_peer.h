// The test's own end of a socketpair, through the system's calls directly.
// Kept apart from the platform layer's headers, whose names (AF_INET,
// SOL_SOCKET ...) the system headers define as macros.
#pragma once

#include <cstddef>
#include <string>

namespace engine_test {

// Two non-blocking connected stream descriptors; receiveBuffer > 0 sets
// SO_RCVBUF on the first. Aborts when the system gives none.
void MakeSocketPair(int ends[2], int receiveBuffer);
void WriteAll(int descriptor, const char* bytes, std::size_t count);
// Everything readable now, without waiting.
std::string ReadAvailable(int descriptor);
// Bytes waiting to be read on the descriptor.
int PendingBytes(int descriptor);
// The receive buffer size the system reports for the descriptor.
int ReceiveBufferOf(int descriptor);
void SetSendBuffer(int descriptor, int bytes);
void ShutdownWrite(int descriptor);
void CloseDescriptor(int descriptor);

}  // namespace engine_test
