/*
 * Works a test's ends of a socket pair with direct system calls. MakeSocketPair makes both ends
 * non-blocking, and the other functions lean on that: ReadAvailable stops when a read would wait,
 * and WriteAll treats a full buffer as fatal. A pair that cannot be made or a write that fails
 * aborts the process, so callers have no result to check.
 */
#include "support/posix_peer.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace engine_test {

void MakeSocketPair(int ends[2], int receiveBuffer) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::abort();
  for (int i = 0; i < 2; ++i) ::fcntl(ends[i], F_SETFL, ::fcntl(ends[i], F_GETFL) | O_NONBLOCK);
  if (receiveBuffer > 0) {
    ::setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
}

void WriteAll(int descriptor, const char* bytes, std::size_t count) {
  std::size_t written = 0;
  while (written < count) {
    ssize_t n = ::write(descriptor, bytes + written, count - written);
    if (n <= 0) std::abort();  // a socketpair's buffer holds far more than any test sends at once
    written += static_cast<std::size_t>(n);
  }
}

std::string ReadAvailable(int descriptor) {
  std::string all;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(descriptor, buffer, sizeof buffer);
    // No data left, end of stream and an error all end the loop alike, so the result does not tell
    // whether the peer closed. On a blocking descriptor the read would wait here instead.
    if (n <= 0) break;
    all.append(buffer, static_cast<std::size_t>(n));
  }
  return all;
}

int PendingBytes(int descriptor) {
  int pending = 0;
  if (::ioctl(descriptor, FIONREAD, &pending) != 0) return 0;
  return pending;
}

int ReceiveBufferOf(int descriptor) {
  int size = 0;
  socklen_t length = sizeof size;
  ::getsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &size, &length);
  return size;
}

void SetSendBuffer(int descriptor, int bytes) {
  ::setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void ShutdownWrite(int descriptor) { ::shutdown(descriptor, SHUT_WR); }

void CloseDescriptor(int descriptor) { ::close(descriptor); }

}  // namespace engine_test
