#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

int ConnectLoopback(int port) {
  int d = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (d < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(d, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(d);
    return -1;
  }
  return d;
}

int LocalPort(int descriptor) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

void CloseWithReset(int descriptor) {
  linger l{1, 0};
  ::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(descriptor);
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

bool WriteAll(int descriptor, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(descriptor, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::size_t SendAvailable(int descriptor, const char* bytes, std::size_t count) {
  for (;;) {
    ssize_t n = ::send(descriptor, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

long ReadAvailable(int descriptor, std::string* into) {
  long total = 0;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(descriptor, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      if (into != nullptr) into->append(buffer, static_cast<std::size_t>(n));
      total += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    bool closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    if (closed) return total > 0 ? total : -1;
    return total;
  }
}

bool WaitReadable(int descriptor, int milliseconds) {
  pollfd p{descriptor, POLLIN, 0};
  return ::poll(&p, 1, milliseconds) == 1;
}

}  // namespace testsupport
