/*
 * Gives store tests their system-call side: loopback sockets, a private working folder, file
 * checks and a child process that holds a file lock while the test runs. The socket helpers hand
 * out plain descriptors that the caller closes with CloseDescriptor. The folder, the child and the
 * redirected standard output are undone by destructors, so each object has to live as long as the
 * test needs its effect. A failed bind, connect, mkdtemp, pipe or fork throws through Require.
 */
#include "support/store_posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/store_support.h"

namespace store_test {

namespace {

void Require(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(what);
}

// Each kind is asked for without waiting, so a lock held elsewhere gives false at once instead of
// hanging the test.
bool TakeLock(int fd, LockKind kind) {
  // The zeroed l_start and l_len, counted from SEEK_SET, cover the whole file however far it
  // grows. The F_OFD commands also need l_pid to be 0.
  struct flock range{};
  range.l_whence = SEEK_SET;
  switch (kind) {
    case LockKind::PosixWrite:
      range.l_type = F_WRLCK;
      return ::fcntl(fd, F_SETLK, &range) == 0;
    case LockKind::PosixRead:
      range.l_type = F_RDLCK;
      return ::fcntl(fd, F_SETLK, &range) == 0;
    // An F_OFD lock belongs to the open file description. An F_SETLK lock belongs to the process,
    // which loses it by closing any descriptor of that file.
    case LockKind::OfdWrite:
      range.l_type = F_WRLCK;
      return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
    case LockKind::OfdRead:
      range.l_type = F_RDLCK;
      return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
    case LockKind::FlockExclusive: return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    case LockKind::FlockShared: return ::flock(fd, LOCK_SH | LOCK_NB) == 0;
  }
  return false;
}

}  // namespace

// Port 0, left by the zeroed address, lets the kernel pick a free port, which getsockname then
// reads back.
int FreeLoopbackPort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  Require(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind probe");
  Require(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0, "getsockname");
  ::close(probe);
  return ntohs(address.sin_port);
}

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Require(::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0, "connect");
  return fd;
}

// The loop ends on -1 when nothing is waiting and on 0 when the peer has closed. The caller cannot
// tell the two apart, as both may give an empty string.
std::string ReceiveWaiting(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// MSG_NOSIGNAL turns a broken connection into a false result, where SIGPIPE would end the test
// program. A short send is not continued; it also gives false.
bool SendAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

void CloseDescriptor(int fd) {
  if (fd >= 0) ::close(fd);
}

WorkingFolder::WorkingFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-store-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real name only after this call.
  Require(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  path_ = pattern;
  previous_ = std::filesystem::current_path().string();
  std::filesystem::current_path(path_);
}

// Leaves the folder first, then gives back the owner's rights, because remove_all cannot empty a
// folder left at 0500. The error_code overloads keep the destructor from throwing.
WorkingFolder::~WorkingFolder() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
  ::chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ignored);
}

void WorkingFolder::MakeUnwritable() { ::chmod(path_.c_str(), 0500); }
void WorkingFolder::MakeWritable() { ::chmod(path_.c_str(), 0700); }
void WorkingFolder::Vanish() {
  std::filesystem::remove_all(path_);
}
// The folder made here is a new directory under the old name. The process still sits in the
// removed one, so it has to enter again.
void WorkingFolder::Reappear() {
  std::filesystem::create_directory(path_);
  std::filesystem::current_path(path_);
}

bool RunningAsRoot() { return ::geteuid() == 0; }

const char* LockKindName(LockKind kind) {
  switch (kind) {
    case LockKind::PosixWrite: return "PosixWrite";
    case LockKind::PosixRead: return "PosixRead";
    case LockKind::OfdWrite: return "OfdWrite";
    case LockKind::OfdRead: return "OfdRead";
    case LockKind::FlockExclusive: return "FlockExclusive";
    case LockKind::FlockShared: return "FlockShared";
  }
  return "?";
}

// The lock is taken in a child because a process never conflicts with its own F_SETLK locks. One
// byte on the ready pipe reports the outcome, so the constructor returns only after the attempt.
MailboxReader::MailboxReader(const std::string& path, LockKind kind) {
  int ready[2];
  int release[2];
  Require(::pipe(ready) == 0 && ::pipe(release) == 0, "pipe");
  std::fflush(nullptr);
  const pid_t child = ::fork();
  Require(child >= 0, "fork");
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    const char answer = fd >= 0 && TakeLock(fd, kind) ? 'y' : 'n';
    (void)!::write(ready[1], &answer, 1);
    // Nothing is written to the release pipe. This read ends at end-of-file, once no process holds
    // the write end open, and the child's exit then drops the lock.
    char ignored;
    (void)!::read(release[0], &ignored, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  child_ = child;
  release_ = release[1];
  // A child that dies without answering leaves this 'n' in place. That works because the parent
  // has closed its own write end, so the read meets end-of-file.
  char answer = 'n';
  (void)!::read(ready[0], &answer, 1);
  ::close(ready[0]);
  holding_ = answer == 'y';
}

MailboxReader::~MailboxReader() { Release(); }

// The pipe must be closed before waitpid, or parent and child would wait for each other. Setting
// child_ to -1 makes a second call, such as the destructor's, do nothing.
void MailboxReader::Release() {
  if (child_ < 0) return;
  ::close(release_);
  int status = 0;
  ::waitpid(child_, &status, 0);
  child_ = -1;
  holding_ = false;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

long FileSize(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

// Searching backwards from position 0 can match only at the start, so this is a prefix test. The
// names come in no fixed order.
std::vector<std::string> SpoolFiles() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("TAVRIN", 0) == 0) names.push_back(name);
  }
  return names;
}

// Puts a read-only descriptor in place of standard output, so it stays open but writes to it fail.
// The flush first sends earlier output to its real target.
StandardOutputClosed::StandardOutputClosed() {
  std::fflush(stdout);
  saved_ = ::dup(STDOUT_FILENO);
  const int readOnly = ::open("/dev/null", O_RDONLY);
  ::dup2(readOnly, STDOUT_FILENO);
  ::close(readOnly);
}

StandardOutputClosed::~StandardOutputClosed() {
  std::fflush(stdout);
  // Failed writes leave the stream's error flag set, which would outlast the restored descriptor.
  std::clearerr(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
}

}  // namespace store_test
