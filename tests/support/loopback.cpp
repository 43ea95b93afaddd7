/*
 * Finds TCP ports for tests and wraps plain POSIX socket calls, so that a test can play the far
 * end of a connection. FreePort passes a random candidate through three filters: not among the
 * ports remembered as given, byte-locked in a file shared between processes, and bindable at this
 * moment. The lock descriptor and the remembered ports are function-level statics that last as
 * long as the process, and so do the reservations. The other helpers keep no state: descriptors
 * are plain ints that the caller must close, and MakeSocketPair aborts where StreamPair would
 * return false.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace testsupport {

namespace {

constexpr int READ_CHUNK = 65536;
constexpr int LISTEN_BACKLOG = 16;
// Kept in step with the end-to-end harness (tavrin_harness.py), which locks
// ports in the same file the same way.
constexpr int kPortFloor = 10000;
constexpr int kDefaultEphemeralLow = 32768;
constexpr int kPortAttempts = 500;
constexpr char kPortLockName[] = "tavrin-test-ports.lock";
constexpr int kLockPathMax = 4096;
constexpr int kPortTableMax = 64;
constexpr int kLockFileMode = 0666;

// Only the first number of the range is read, so "32768 60999" gives 32768. A file that cannot be
// opened or parsed gives the default.
int EphemeralLow() {
  int low = kDefaultEphemeralLow;
  if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(range, "%d", &low) != 1) low = kDefaultEphemeralLow;
    std::fclose(range);
  }
  return low;
}

// The shared lock file, opened once: closing any descriptor of it would drop
// every lock this process holds on it.
int PortLockFile() {
  static int descriptor = -1;
  if (descriptor < 0) {
    // An unset and an empty TMPDIR both mean /tmp. Processes exclude each other only when they
    // arrive at the same folder, because the locks belong to that one file.
    const char* folder = std::getenv("TMPDIR");
    char path[kLockPathMax];
    std::snprintf(path, sizeof path, "%s/%s", folder != nullptr && *folder ? folder : "/tmp",
                  kPortLockName);
    // A failed open leaves the static at -1, so the next call tries again.
    descriptor = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, kLockFileMode);
  }
  return descriptor;
}

// The port number is the byte offset: port 12345 locks the single byte at 12345, which may lie
// past the end of the file. F_SETLK fails at once, without waiting, when another process holds
// that byte. Nothing here unlocks; the kernel drops the lock when the process ends.
bool Reserve(int port) {
  const int file = PortLockFile();
  if (file < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = port;
  lock.l_len = 1;
  return ::fcntl(file, F_SETLK, &lock) == 0;
}

// Stricter than ListenOn, since the probe does not set SO_REUSEADDR: connections lingering on the
// port also rule it out. The probe never listens, so closing it frees the port immediately.
bool BindsNow(int port) {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return bound;
}

}  // namespace

int FreePort() {
  // This process's own locks do not keep it from a port: the ones it was
  // given are remembered.
  static int given[kPortTableMax];
  static int givenCount = 0;
  static std::minstd_rand chooser(std::random_device{}());
  // An exclusive upper bound. With a low end of 32768 the pick is from 10000 to 32767; with 10001
  // or less it shrinks to 10000 alone, which keeps the distribution's lower bound from exceeding
  // its upper one.
  const int top = EphemeralLow() > kPortFloor + 1 ? EphemeralLow() : kPortFloor + 1;
  std::uniform_int_distribution<int> pick(kPortFloor, top - 1);
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    const int port = pick(chooser);
    bool taken = false;
    for (int i = 0; i < givenCount; ++i) taken = taken || given[i] == port;
    // The remembered list must be asked as well, because locking a byte this process already holds
    // succeeds again. A port that gets its lock but fails the bind stays locked, so other
    // processes pass over it too.
    if (taken || !Reserve(port) || !BindsNow(port)) continue;
    if (givenCount < kPortTableMax) given[givenCount++] = port;
    return port;
  }
  return -1;
}

int ListenOn(int port) {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return -1;
  // As the server's listener does: connections of an earlier listener that
  // linger on the port do not count, a live listener does.
  const int on = 1;
  ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(descriptor, LISTEN_BACKLOG) != 0) {
    ::close(descriptor);
    return -1;
  }
  return descriptor;
}

int ConnectLoopback(int port) {
  int d = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (d < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake from the listener's backlog, so this can succeed before
  // accept is called and one thread can drive both ends.
  if (::connect(d, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(d);
    return -1;
  }
  return d;
}

// After ListenOn(0) this tells which port the kernel chose.
int LocalPort(int descriptor) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

bool StreamPair(int ends[2], int receiveBuffer) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
  if (receiveBuffer > 0) {
    ::setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  return true;
}

void MakeSocketPair(int ends[2], int receiveBuffer) {
  if (!StreamPair(ends, receiveBuffer)) std::abort();
  SetNonBlocking(ends[0]);
  SetNonBlocking(ends[1]);
}

void SetSendBuffer(int descriptor, int bytes) {
  ::setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

// F_SETFL replaces the status flags as a whole, so the current ones are read first and kept.
void SetNonBlocking(int descriptor) {
  ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
}

int PendingBytes(int descriptor) {
  int pending = 0;
  if (::ioctl(descriptor, FIONREAD, &pending) != 0) return 0;
  return pending;
}

// Linux doubles the size it is asked for, within its limits: 8192 set reads back as 16384. The
// result is 0 when the query fails.
int ReceiveBufferOf(int descriptor) {
  int size = 0;
  socklen_t length = sizeof size;
  ::getsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &size, &length);
  return size;
}

bool WriteAll(int descriptor, const char* bytes, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    // A send may take only part of the bytes, so the loop goes on from `done`. MSG_NOSIGNAL turns
    // a vanished peer into an error return instead of a SIGPIPE that could end the test process.
    // After a false result some bytes may already have gone out.
    ssize_t n = ::send(descriptor, bytes + done, count - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int descriptor, const std::string& text) {
  return WriteAll(descriptor, text.data(), text.size());
}

std::size_t SendAvailable(int descriptor, const char* bytes, std::size_t count) {
  for (;;) {
    ssize_t n = ::send(descriptor, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

long ReadOrClosed(int descriptor, std::string* bytes) {
  long total = 0;
  char chunk[READ_CHUNK];
  for (;;) {
    const ssize_t n = ::recv(descriptor, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      if (bytes != nullptr) bytes->append(chunk, static_cast<std::size_t>(n));
      total += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // errno means something only when recv returned a negative value, hence the n == 0 test first.
    // If the peer sends 10 bytes and closes, this call returns 10 and the next one -1.
    const bool closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    return closed && total == 0 ? -1 : total;
  }
}

std::string ReadAvailable(int descriptor) {
  std::string bytes;
  // The result is dropped, so a closed connection and an idle one both give "".
  ReadOrClosed(descriptor, &bytes);
  return bytes;
}

bool WaitReadable(int descriptor, int milliseconds) {
  pollfd p{descriptor, POLLIN, 0};
  // A hangup or an error also makes poll return 1, so a closed peer counts as readable. A timeout
  // or an interrupting signal gives false.
  return ::poll(&p, 1, milliseconds) == 1;
}

void ShutdownWrite(int descriptor) { ::shutdown(descriptor, SHUT_WR); }

void CloseWithReset(int descriptor) {
  linger hard{1, 0};
  ::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(descriptor);
}

void CloseDescriptor(int descriptor) { ::close(descriptor); }

}  // namespace testsupport
