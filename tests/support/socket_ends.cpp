/*
 * Small socket helpers for tests that hold the far end of a connection. They keep no state, and
 * the caller owns the descriptors. WaitReadable can precede DrainAvailable, which itself never
 * waits.
 */
#include "support/socket_ends.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace test_support {

int LocalPort(int descriptor) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

bool StreamPair(int descriptors[2]) {
  return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, descriptors) == 0;
}

void SetSendBuffer(int descriptor, int bytes) {
  ::setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void SetNonBlocking(int descriptor) {
  ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
}

long DrainAvailable(int descriptor) {
  long total = 0;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(descriptor, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      total += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A close is reported only once no bytes came with it: 5 bytes followed by a close give 5, and
    // the next call gives -1.
    bool closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    if (closed) return total > 0 ? total : -1;
    return total;
  }
}

bool WaitReadable(int descriptor, int milliseconds) {
  pollfd p{descriptor, POLLIN, 0};
  // A closed peer also counts as readable; a timeout or an interrupted wait gives false.
  return ::poll(&p, 1, milliseconds) == 1;
}

}  // namespace test_support
