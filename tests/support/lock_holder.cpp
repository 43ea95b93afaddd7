/*
 * Forks a child to hold the lock, with one pipe each way. The child sends one byte, '1' or '0',
 * and the constructor blocks until it comes, so held() is settled before the test goes on. Closing
 * the other pipe tells the child to end, which drops the lock.
 */
#include "support/lock_holder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

namespace {

bool TakeLock(int fd, LockKind kind) {
  // Zeroed so that l_start and l_len are 0, which with SEEK_SET covers the whole file however it
  // grows; F_OFD_SETLK also needs l_pid to be 0.
  struct flock lock = {};
  lock.l_whence = SEEK_SET;
  switch (kind) {
    case LockKind::PosixWrite:
    case LockKind::PosixRead:
      lock.l_type = kind == LockKind::PosixWrite ? F_WRLCK : F_RDLCK;
      return ::fcntl(fd, F_SETLK, &lock) == 0;
    case LockKind::OfdWrite:
    case LockKind::OfdRead:
      lock.l_type = kind == LockKind::OfdWrite ? F_WRLCK : F_RDLCK;
      return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
    case LockKind::FlockEx:
      return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    case LockKind::FlockSh:
      return ::flock(fd, LOCK_SH | LOCK_NB) == 0;
  }
  return false;
}

}  // namespace

const char* LockKindName(LockKind kind) {
  switch (kind) {
    case LockKind::PosixWrite:
      return "PosixWrite";
    case LockKind::PosixRead:
      return "PosixRead";
    case LockKind::OfdWrite:
      return "OfdWrite";
    case LockKind::OfdRead:
      return "OfdRead";
    case LockKind::FlockEx:
      return "FlockEx";
    case LockKind::FlockSh:
      return "FlockSh";
  }
  return "?";
}

bool IsExclusive(LockKind kind) {
  return kind == LockKind::PosixWrite || kind == LockKind::OfdWrite || kind == LockKind::FlockEx;
}

LockHolder::LockHolder(const std::string& path, LockKind kind) {
  int report[2];
  int release[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(release, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  child_ = ::fork();
  if (child_ < 0) throw std::runtime_error("fork failed");
  if (child_ == 0) {
    ::close(report[0]);
    ::close(release[1]);
    // Opened for both, since fcntl refuses a write lock on a descriptor not open for writing.
    int fd = ::open(path.c_str(), O_RDWR);
    char got = fd >= 0 && TakeLock(fd, kind) ? '1' : '0';
    if (::write(report[1], &got, 1) != 1) ::_exit(1);
    char ignored;
    // No byte is ever sent: the read sleeps until the pipe's last write end closes, then returns
    // 0.
    while (::read(release[0], &ignored, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(release[0]);
  release_ = release[1];
  char got = '0';
  held_ = ::read(report[0], &got, 1) == 1 && got == '1';
  ::close(report[0]);
}

// The close must come first, or waitpid would wait for a child that is itself waiting for the
// close. Once the child is reaped, its lock is gone.
LockHolder::~LockHolder() {
  ::close(release_);
  int status;
  ::waitpid(child_, &status, 0);
}

}  // namespace testsupport
