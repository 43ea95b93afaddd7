/*
 * Gives a test the far end of a stream connection through plain POSIX calls, holding no state
 * beyond the descriptors it hands out. Those from Connect and Pair are non-blocking and belong to
 * the caller, who ends each with Close or Reset.
 */
#include "script_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace fuzz_peer {

namespace {
void SetNonBlocking(int descriptor) {
  ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
}
}  // namespace

int Connect(int port) {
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
  // Switched only now, so that connect waits for the connection instead of failing with
  // EINPROGRESS.
  SetNonBlocking(d);
  return d;
}

int LocalPort(int descriptor) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

bool Pair(int ends[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
  SetNonBlocking(ends[0]);
  SetNonBlocking(ends[1]);
  return true;
}

std::size_t SendSome(int descriptor, const char* bytes, std::size_t count) {
  for (;;) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error; SIGPIPE would end the
    // process.
    ssize_t n = ::send(descriptor, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // May be less than count; a full buffer and an error both give 0.
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

bool Drain(int descriptor, std::string* into) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(descriptor, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      into->append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // True means merely empty for now; end of stream (n == 0) or another error gives false, with
    // earlier bytes kept in into.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

void ShutdownWrite(int descriptor) { ::shutdown(descriptor, SHUT_WR); }

void Close(int descriptor) { ::close(descriptor); }

void Reset(int descriptor) {
  // Lingering for zero seconds makes close drop unsent data and, on TCP, send RST instead of FIN.
  linger l{1, 0};
  ::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(descriptor);
}

void SetSendBuffer(int descriptor, int bytes) {
  ::setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

}  // namespace fuzz_peer
