// Another process that holds a lock on a file, as a mail reader would: a
// forked child opens the file, tries the lock without waiting, reports whether
// it got it, and keeps it until the holder object goes (or the test process
// ends, since the child waits on a pipe).
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

enum class LockKind {
  PosixWrite,  // fcntl F_SETLK, F_WRLCK (lockf, classic record locks)
  PosixRead,   // fcntl F_SETLK, F_RDLCK
  OfdWrite,    // fcntl F_OFD_SETLK, F_WRLCK
  OfdRead,     // fcntl F_OFD_SETLK, F_RDLCK
  FlockEx,     // flock LOCK_EX
  FlockSh,     // flock LOCK_SH
};

const char* LockKindName(LockKind kind);
bool IsExclusive(LockKind kind);

class LockHolder {
 public:
  LockHolder(const std::string& path, LockKind kind);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Whether the child got its lock.
  bool held() const { return held_; }

 private:
  pid_t child_ = -1;
  int release_ = -1;
  bool held_ = false;
};

}  // namespace testsupport
