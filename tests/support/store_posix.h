// The Linux side of the store's test helpers, kept apart from the platform
// layer's headers (whose names the system headers define as macros).
#pragma once

#include <string>

namespace store_test {

int FreeLoopbackPort();
// A connected client socket; -1 on failure.
int ConnectLoopback(int port);
// Whatever has arrived on the socket, without waiting.
std::string ReceiveWaiting(int fd);
bool SendAll(int fd, const std::string& bytes);
void CloseDescriptor(int fd);

}  // namespace store_test
