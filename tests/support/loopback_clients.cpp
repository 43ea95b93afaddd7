// Loopback clients and listening ports for the tests; kept apart from the
// platform layer's headers, whose names the system's socket macros would
// clash with.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/console_operator.h"
#include "support/loopback.h"

namespace test_support {

namespace {

constexpr int READ_CHUNK = 4096;

}  // namespace

int FreePort() { return testsupport::ReserveTestPort(); }

int ListenOn(int port) {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
  // As the server's listener does: connections of an earlier listener that
  // linger on the port do not count, a live listener does.
  const int on = 1;
  setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(descriptor, 16) != 0) {
    close(descriptor);
    return -1;
  }
  return descriptor;
}

int ConnectTo(int port) {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(descriptor);
    return -1;
  }
  return descriptor;
}

long ReadOrClosed(int descriptor, std::string* bytes) {
  long total = 0;
  char chunk[READ_CHUNK];
  for (;;) {
    const ssize_t count = ::recv(descriptor, chunk, sizeof chunk, MSG_DONTWAIT);
    if (count > 0) {
      bytes->append(chunk, static_cast<std::size_t>(count));
      total += count;
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    const bool closed = count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    return closed && total == 0 ? -1 : total;
  }
}

std::string ReadAvailable(int descriptor) {
  std::string bytes;
  ReadOrClosed(descriptor, &bytes);
  return bytes;
}

void SendAll(int descriptor, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t count =
        ::send(descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) return;
    sent += static_cast<std::size_t>(count);
  }
}

void ResetAndClose(int descriptor) {
  linger hard{1, 0};
  setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(descriptor);
}

void CloseDescriptor(int descriptor) { close(descriptor); }

}  // namespace test_support
