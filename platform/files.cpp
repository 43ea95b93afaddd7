// Files over POSIX descriptors: share modes as OFD and flock locks, a fixed
// pool of write buffers, unique names, the DOS path translation.
#include "platform/files.h"

#include <fcntl.h>
#include <lockfile.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/descriptor_reserve.h"
#include "platform/io_record.h"

namespace platform {

namespace {
// The process id, asked once: every write buffer records its owner and the
// dotlock compares holders with it. A forked child asks again (the tests'
// lock holders fork; the server itself does not).
pid_t processId = 0;

pid_t ProcessId() {
  if (processId == 0) processId = ::getpid();
  return processId;
}

void ForgetProcessIdInChild() { processId = 0; }

[[maybe_unused]] const int processIdForkHandled =
    pthread_atfork(nullptr, nullptr, ForgetProcessIdInChild);

// Empties a file that OF_CREATE opened, once its lock is held. A file that is
// empty already is left alone: on ext4 a truncation to zero makes the next
// close of a written file wait for its data, which would cost every new spool
// a flush. False with errno set when the file cannot be emptied.
bool EmptyHeldFile(int fd) {
  struct stat held;
  if (::fstat(fd, &held) != 0) return false;
  return held.st_size == 0 || ::ftruncate(fd, 0) == 0;
}

// One handle's write buffer; `file` is -1 while the buffer is free.
struct WriteBuffer {
  HFILE file = -1;
  int used = 0;
  bool failed = false;  // a flush lost bytes: later writes would leave a gap
  pid_t owner = 0;      // the process that opened the handle
  dev_t device = 0;     // the file the handle opened, for IsFileAtPath
  ino_t inode = 0;
  char data[FILE_BUFFER_SIZE];
};

WriteBuffer writeBuffers[FILE_BUFFER_COUNT];

long long writeLimit = -1;  // bytes left before ENOSPC; negative: no limit
bool truncateFails = false;

// How many names GetTempFileNameA tries before it gives up; each is new, so
// only a folder that refuses files (or someone racing every name) ends it.
constexpr int TEMP_NAME_ATTEMPTS = 0x10000;
constexpr const char* TEMP_NAME_SUFFIX = ".TMP";

// The names GetTempFileNameA made and has not seen deleted, each with the
// descriptor of its create (until OF_CREATE takes it over) and the file it
// named then. Packed in [0, madeNameCount), so a look-up costs the spools
// alive, not the table. When every record is in use no name is made.
struct MadeName {
  char path[TEMP_NAME_MAX + 1];
  int fd;  // the create's descriptor; -1 once taken over
  dev_t device;
  ino_t inode;
};
MadeName madeNames[MADE_NAME_LIMIT];
int madeNameCount = 0;

MadeName* FindMadeName(const char* path) {
  for (int i = 0; i < madeNameCount; ++i) {
    if (std::strcmp(madeNames[i].path, path) == 0) return &madeNames[i];
  }
  return nullptr;
}

void ForgetMadeName(MadeName* made) {
  if (made->fd >= 0) ::close(made->fd);
  *made = madeNames[--madeNameCount];
}

// The buffer of handle `file`, or of no handle (a free one) for -1.
WriteBuffer* FindSlot(HFILE file) {
  for (WriteBuffer& b : writeBuffers) {
    if (b.file == file) return &b;
  }
  return nullptr;
}

WriteBuffer* FindBuffer(HFILE file) { return file < 0 ? nullptr : FindSlot(file); }

// Writes every byte or fails with errno set; honours the test write limit,
// writing what the limit allows before failing, as a filling disk does.
bool WriteAll(int fd, const char* data, std::size_t count) {
  bool limited = false;
  if (writeLimit >= 0 && static_cast<unsigned long long>(writeLimit) < count) {
    count = static_cast<std::size_t>(writeLimit);
    limited = true;
  }
  while (count > 0) {
    ssize_t n = ::write(fd, data, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (writeLimit >= 0) writeLimit -= n;
    data += n;
    count -= static_cast<std::size_t>(n);
  }
  if (limited) {
    errno = ENOSPC;
    return false;
  }
  return true;
}

bool Flush(WriteBuffer& b) {
  if (b.used == 0) return true;
  bool ok = WriteAll(b.file, b.data, static_cast<std::size_t>(b.used));
  b.used = 0;
  if (!ok) b.failed = true;
  return ok;
}

// The program's end (return from main, exit) writes out every buffer, so a
// spool that the end leaves behind holds every byte received. A forked child
// that exits inherited the buffers of its parent and must not write them a
// second time, so FlushAllFiles leaves the buffers of other processes alone.
struct FlushAtExit {
  ~FlushAtExit() { FlushAllFiles(); }
} flushAtExit;

// Flushes the handle's buffer, if it has one.
bool FlushHandle(HFILE file) {
  WriteBuffer* b = FindBuffer(file);
  return b == nullptr || Flush(*b);
}

// The file an open found, kept with its write buffer: a descriptor's device
// and inode never change, so IsFileAtPath need not ask the kernel again.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};

void AttachBuffer(HFILE file, const FileIdentity& identity) {
  // A slot still naming this descriptor means it was closed behind our back.
  assert(FindBuffer(file) == nullptr);
  WriteBuffer* b = FindSlot(-1);
  if (b == nullptr) return;  // pool exhausted: this handle writes through
  b->file = file;
  b->used = 0;
  b->failed = false;
  b->owner = ProcessId();
  b->device = identity.device;
  b->inode = identity.inode;
}

// Every close of this layer: a descriptor freed may let a listener that ran
// out of them accept again. errno is kept for the caller's report.
int CloseDescriptor(int fd) {
  const int result = ::close(fd);
  const int error = errno;
  descriptors::NoteFreed();
  errno = error;
  return result;
}

bool IsDriveLetter(char c) {
  char lower = static_cast<char>(c | 0x20);
  return lower >= 'a' && lower <= 'z';
}

// The translation of files.h; false when it had to be cut to fit.
bool TranslateInto(const char* path, char* out, int capacity) {
  if (capacity <= 0) return false;
  if (path == nullptr) path = "";
  int n = 0;
  auto put = [&](char c) {
    if (n + 1 >= capacity) return false;
    out[n++] = c;
    return true;
  };
  bool fits = true;
  if (IsDriveLetter(path[0]) && path[1] == ':') {
    path += 2;
    while (*path == '\\' || *path == '/') ++path;
    fits = put('.') && put('/');
  }
  for (; fits && *path != '\0'; ++path) fits = put(*path == '\\' ? '/' : *path);
  out[n] = '\0';
  return fits;
}

bool TranslateOrFail(const char* path, char* out) {
  if (TranslateInto(path, out, PATH_BUFFER_SIZE)) return true;
  errno = ENAMETOOLONG;
  return false;
}

int AccessFlags(UINT mode) {
  switch (mode & 0x3) {
    case OF_WRITE:
      return O_WRONLY;
    case OF_READWRITE:
      return O_RDWR;
    default:
      return O_RDONLY;
  }
}

// The OFD lock, which also meets POSIX record locks (lockf) and conflicts
// between our own opens; then, for a file that mail readers share (any file
// but a made name), the flock lock too, since a reader may take only that.
// A made name is this process's spool, which no mail reader opens.
bool TakeShareLock(int fd, short lockType, bool readersShare) {
  struct flock lock = {};
  lock.l_type = lockType;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno == EACCES) errno = EWOULDBLOCK;
    return false;
  }
  return !readersShare || ::flock(fd, (lockType == F_WRLCK ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
}

// The access a mode needs: emptying needs write access; each lock type
// needs its own access.
int NeededAccess(UINT mode, short lockType) {
  int access = AccessFlags(mode);
  if (((mode & OF_CREATE) != 0 || lockType == F_WRLCK) && access == O_RDONLY) access = O_RDWR;
  if (lockType == F_RDLCK && access == O_WRONLY) access = O_RDWR;
  return access;
}

short LockTypeOf(UINT mode) {
  if (mode & OF_SHARE_EXCLUSIVE) return F_WRLCK;
  if (mode & OF_SHARE_DENY_WRITE) return F_RDLCK;
  return F_UNLCK;
}

// Gives up an open: closes its descriptor, -1 with errno `error`.
int Abandon(int fd, int error) {
  CloseDescriptor(fd);
  errno = error;
  return -1;
}

// What every open by name does once it has a descriptor: the kind of file,
// blocking I/O on a device (a regular file never blocks, so its O_NONBLOCK
// is left as it is), the share lock, the emptying of OF_CREATE, and for a
// name GetTempFileNameA made, that it is still the file made then. The file
// found goes into `identity`. Closes the descriptor and gives -1 with errno
// set when one fails.
int SettleOpened(int fd, UINT mode, const MadeName* made, FileIdentity* identity) {
  short lockType = LockTypeOf(mode);
  struct stat info;
  if (::fstat(fd, &info) != 0) return Abandon(fd, errno);
  if (made != nullptr && (info.st_dev != made->device || info.st_ino != made->inode))
    return Abandon(fd, ESTALE);  // swapped behind our back: not the spool we wrote
  if (S_ISDIR(info.st_mode)) return Abandon(fd, EISDIR);
  if (!S_ISREG(info.st_mode) && !S_ISCHR(info.st_mode)) return Abandon(fd, ENXIO);
  if (S_ISCHR(info.st_mode) && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    return Abandon(fd, errno);
  if (lockType != F_UNLCK && !TakeShareLock(fd, lockType, made == nullptr))
    return Abandon(fd, errno);
  if ((mode & OF_CREATE) != 0 && !EmptyHeldFile(fd)) return Abandon(fd, errno);
  *identity = FileIdentity{info.st_dev, info.st_ino};
  return fd;
}

// OF_CREATE of a made name: the create's own descriptor, which is the file
// made (a descriptor cannot be swapped), regular, blocking, and was made
// empty by its exclusive create in this same step of the caller; only its
// lock is left to take. Emptying it again would guard against nothing that
// a writer ignoring the lock could not do a moment later.
int SettleTakenOver(int fd, UINT mode, const MadeName& made, FileIdentity* identity) {
  short lockType = LockTypeOf(mode);
  if (lockType != F_UNLCK && !TakeShareLock(fd, lockType, false)) return Abandon(fd, errno);
  *identity = FileIdentity{made.device, made.inode};
  return fd;
}

// Opens an already translated path as `mode` says (access, share, create);
// the descriptor, or -1 with errno set. A name GetTempFileNameA made is never
// opened by name for a create: OF_CREATE takes over the create's descriptor
// (read and write), so a link put in its place is never followed. Every
// other open of such a name follows no symbolic link and must find the file
// made then.
int OpenShared(const char* path, UINT mode, FileIdentity* identity) {
  MadeName* made = FindMadeName(path);
  if (made != nullptr && (mode & OF_CREATE) != 0 && made->fd >= 0) {
    int fd = made->fd;
    made->fd = -1;
    return SettleTakenOver(fd, mode, *made, identity);
  }
  bool create = (mode & OF_CREATE) != 0;
  int flags = NeededAccess(mode, LockTypeOf(mode)) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK |
              (create ? O_CREAT : 0) | (made != nullptr ? O_NOFOLLOW : 0);
  int fd = ::open(path, flags, 0600);
  // Inside a delivery's stretch, the descriptor reserve (files.h).
  while (fd < 0 && (errno == EMFILE || errno == ENFILE) && descriptors::TakeFromReserve()) {
    fd = ::open(path, flags, 0600);
  }
  if (fd < 0) return -1;
  return SettleOpened(fd, mode, made, identity);
}

HFILE Fail(OFSTRUCT* info) {
  if (info != nullptr) info->nErrCode = static_cast<WORD>(errno);
  return HFILE_ERROR;
}

// The 64-bit number of the next made name: a keyed hash (SipHash-2-4) of a
// counter under a key drawn once from the kernel, so that nobody who sees
// earlier names can tell the next one. False when no key could be drawn.
bool NextTempName(std::uint64_t* number) {
  static unsigned char key[crypto_shorthash_KEYBYTES];
  static bool keyed = false;
  static std::uint64_t counter = 0;
  if (!keyed) {
    std::size_t got = 0;
    while (got < sizeof key) {
      ssize_t n = ::getrandom(key + got, sizeof key - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    keyed = true;
  }
  ++counter;
  unsigned char in[sizeof counter];
  std::memcpy(in, &counter, sizeof counter);
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, in, sizeof in, key);
  std::memcpy(number, out, sizeof *number);
  return true;
}

// The returned number of a made name: never 0, so callers can tell success.
UINT NameNumber(std::uint64_t number) {
  UINT low = static_cast<UINT>(number);
  return low != 0 ? low : 1;
}

}  // namespace

void TranslatePath(const char* path, char* out, int capacity) {
  TranslateInto(path, out, capacity);
}

HFILE OpenFile(const char* path, OFSTRUCT* info, UINT mode) {
  if (info != nullptr) {
    *info = OFSTRUCT{};
    info->cBytes = sizeof(OFSTRUCT);
  }
  char translated[PATH_BUFFER_SIZE];
  if (!TranslateOrFail(path, translated)) return Fail(info);
  if (info != nullptr) TranslateInto(translated, info->szPathName, OFS_MAXPATHNAME);

  if (mode & OF_DELETE) {
    if (MadeName* made = FindMadeName(translated); made != nullptr) ForgetMadeName(made);
    return ::unlink(translated) == 0 ? 1 : Fail(info);
  }
  FileIdentity identity;
  if (mode & OF_EXIST) {
    int fd = OpenShared(translated, OF_READ | OF_SHARE_DENY_WRITE, &identity);
    if (fd < 0) return Fail(info);
    CloseDescriptor(fd);
    return 1;
  }
  int fd = OpenShared(translated, mode, &identity);
  if (fd < 0) return Fail(info);
  if ((mode & (OF_WRITE | OF_READWRITE | OF_CREATE)) != 0) AttachBuffer(fd, identity);
  return fd;
}

UINT _lread(HFILE file, void* buffer, UINT count) {
  if (!FlushHandle(file)) return static_cast<UINT>(HFILE_ERROR);
  for (;;) {
    ssize_t n = ::read(file, buffer, count);
    if (n >= 0) return static_cast<UINT>(n);
    if (errno != EINTR) return static_cast<UINT>(HFILE_ERROR);
  }
}

UINT _lwrite(HFILE file, const char* buffer, UINT count) {
  constexpr UINT failure = static_cast<UINT>(-1);
  WriteBuffer* b = FindBuffer(file);
  if (b == nullptr) return WriteAll(file, buffer, count) ? count : failure;
  if (b->failed) {
    errno = EIO;
    return failure;
  }
  if (count == 0) return 0;
  if (count > static_cast<UINT>(FILE_BUFFER_SIZE - b->used) && !Flush(*b)) return failure;
  if (count >= static_cast<UINT>(FILE_BUFFER_SIZE)) {
    if (WriteAll(file, buffer, count)) return count;
    b->failed = true;
    return failure;
  }
  std::memcpy(b->data + b->used, buffer, count);
  b->used += static_cast<int>(count);
  return count;
}

static_assert(FILE_ERROR_NOT_FOUND == ENOENT, "nErrCode carries errno unchanged");

long _llseek(HFILE file, long offset, int origin) {
  static constexpr int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  static_assert(FILE_BEGIN == 0 && FILE_CURRENT == 1 && FILE_END == 2, "whence's order");
  if (origin < FILE_BEGIN || origin > FILE_END) {
    errno = EINVAL;
    return -1;
  }
  if (!FlushHandle(file)) return -1;
  return static_cast<long>(::lseek(file, offset, whence[origin]));
}

HFILE _lclose(HFILE file) {
  bool ok = true;
  if (WriteBuffer* b = FindBuffer(file); b != nullptr) {
    ok = Flush(*b) && !b->failed;
    int error = errno;
    b->file = -1;
    b->used = 0;
    b->failed = false;
    errno = error;
  }
  if (CloseDescriptor(file) != 0) ok = false;
  return ok ? 0 : HFILE_ERROR;
}

BOOL TruncateFile(HFILE file, long size) {
  WriteBuffer* b = FindBuffer(file);
  if (b != nullptr) Flush(*b);
  if (truncateFails) {
    errno = EIO;
    return FALSE;
  }
  if (::ftruncate(file, size) != 0 || ::lseek(file, size, SEEK_SET) < 0) return FALSE;
  if (b != nullptr) b->failed = false;
  return TRUE;
}

BOOL FlushFile(HFILE file) {
  WriteBuffer* b = FindBuffer(file);
  if (b == nullptr) return file >= 0 ? TRUE : FALSE;
  return Flush(*b) && !b->failed ? TRUE : FALSE;
}

void FlushAllFiles() {
  pid_t self = ProcessId();
  for (WriteBuffer& b : writeBuffers) {
    if (b.file >= 0 && b.owner == self) Flush(b);
  }
}

UINT GetTempFileNameA(const char* directory, const char* prefix, UINT unique, char* name) {
  assert(name != nullptr);
  name[0] = '\0';
  char folder[PATH_BUFFER_SIZE];
  if (!TranslateOrFail(directory == nullptr || directory[0] == '\0' ? "." : directory, folder)) {
    return 0;
  }
  std::size_t folderLength = std::strlen(folder);
  const char* separator = folder[folderLength - 1] == '/' ? "" : "/";
  if (prefix == nullptr) prefix = "";

  char candidate[PATH_BUFFER_SIZE];
  for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
    std::uint64_t number = unique;
    if (unique == 0 && !NextTempName(&number)) return 0;
    int length = std::snprintf(candidate, sizeof candidate, "%s%s%s%0*llX%s", folder, separator,
                               prefix, unique != 0 ? 1 : TEMP_NAME_DIGITS,
                               static_cast<unsigned long long>(number), TEMP_NAME_SUFFIX);
    if (length < 0 || length > TEMP_NAME_MAX) {
      errno = ENAMETOOLONG;
      return 0;
    }
    if (unique != 0) {
      std::memcpy(name, candidate, static_cast<std::size_t>(length) + 1);
      return unique;
    }
    if (madeNameCount == MADE_NAME_LIMIT) {
      errno = ENFILE;
      return 0;
    }
    int fd = ::open(candidate, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return 0;
    }
    struct stat made;
    if (::fstat(fd, &made) != 0) {
      int error = errno;
      ::close(fd);
      ::unlink(candidate);
      errno = error;
      return 0;
    }
    MadeName& record = madeNames[madeNameCount++];
    std::memcpy(record.path, candidate, static_cast<std::size_t>(length) + 1);
    record.fd = fd;
    record.device = made.st_dev;
    record.inode = made.st_ino;
    std::memcpy(name, candidate, static_cast<std::size_t>(length) + 1);
    return NameNumber(number);
  }
  return 0;
}

namespace {

constexpr char DOTLOCK_SUFFIX[] = ".lock";
constexpr int DOTLOCK_PID_SIZE = 24;  // the lock's content: a process id and LF
constexpr char PROBE_NAME_FORMAT[] = "%s/.tavrin-probe-%d";

bool syncFails = false;
long syncCount = 0;

// The folder part of a translated path ("." for a bare name) into `out`
// (PATH_BUFFER_SIZE bytes).
void FolderOf(const char* path, char* out) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::memcpy(out, ".", 2);
    return;
  }
  const std::size_t length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
  std::memcpy(out, path, length);
  out[length] = '\0';
}

// "<translated path>.lock"; false when it does not fit.
bool LockNameOf(const char* path, char* out) {
  if (!TranslateOrFail(path, out)) return false;
  const std::size_t length = std::strlen(out);
  if (length + sizeof DOTLOCK_SUFFIX > static_cast<std::size_t>(PATH_BUFFER_SIZE)) return false;
  std::memcpy(out + length, DOTLOCK_SUFFIX, sizeof DOTLOCK_SUFFIX);
  return true;
}

// Makes a file in the folder of `path` and reads the file system's time from
// it: 0, or the errno of the folder's refusal. An unnamed file (O_TMPFILE)
// where the file system has them, else a named one removed at once.
int ProbeFolder(const char* path, std::time_t* now) {
  char folder[PATH_BUFFER_SIZE];
  FolderOf(path, folder);
  int fd = ::open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    char probe[PATH_BUFFER_SIZE + 32];
    std::snprintf(probe, sizeof probe, PROBE_NAME_FORMAT, folder, static_cast<int>(ProcessId()));
    fd = ::open(probe, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::unlink(probe);
  }
  if (fd < 0) return errno;
  struct stat made;
  *now = ::fstat(fd, &made) == 0 ? made.st_mtime : ::time(nullptr);
  ::close(fd);
  return 0;
}

// The process id a lock holds, 0 when it holds none or cannot be read.
long LockHolderOf(const char* lock) {
  const int fd = ::open(lock, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[DOTLOCK_PID_SIZE];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  long pid = 0;
  for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i)
    pid = pid * 10 + (text[i] - '0');
  return pid;
}

// liblockfile takes over a lock whose process is dead by itself; this adds
// the age rule, which its single attempt does not apply (it keeps a lock of a
// live process however old, and an old lock without an id too).
bool IsStaleByAge(const char* lock, const struct stat& held) {
  if (LockHolderOf(lock) == static_cast<long>(ProcessId())) return false;
  std::time_t now = 0;
  if (ProbeFolder(lock, &now) != 0) now = ::time(nullptr);
  return now - held.st_mtime > DOTLOCK_STALE_SECONDS;
}

// Whether the lock is still the very file that was judged: another program
// may have taken a fresh lock meanwhile, which must not be removed.
bool IsSameLock(const char* lock, const struct stat& held) {
  struct stat now;
  return ::lstat(lock, &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino &&
         now.st_mtime == held.st_mtime;
}

bool RefusesFiles(int error) { return error == EACCES || error == EPERM || error == EROFS; }

}  // namespace

int CreateDotLock(const char* path) {
  char lock[PATH_BUFFER_SIZE];
  if (!LockNameOf(path, lock)) return DOTLOCK_BUSY;
  int result = ::lockfile_create(lock, 0, L_PID);
  // Out of descriptors inside a delivery's stretch: the reserve counts the
  // lock's own (descriptor_reserve.h).
  while (result != L_SUCCESS && result != L_MAXTRYS && (errno == EMFILE || errno == ENFILE) &&
         descriptors::TakeFromReserve()) {
    result = ::lockfile_create(lock, 0, L_PID);
  }
  if (result == L_SUCCESS) return DOTLOCK_TAKEN;
  if (result == L_MAXTRYS) {
    // A lock gone meanwhile leaves nothing to remove: one more attempt.
    struct stat held;
    if (::lstat(lock, &held) == 0) {
      if (!IsStaleByAge(lock, held)) return DOTLOCK_BUSY;
      if (IsSameLock(lock, held)) ::unlink(lock);
    }
    return ::lockfile_create(lock, 0, L_PID) == L_SUCCESS ? DOTLOCK_TAKEN : DOTLOCK_BUSY;
  }
  // Its errno is not the first failure's: ask the folder itself.
  std::time_t now = 0;
  return RefusesFiles(ProbeFolder(lock, &now)) ? DOTLOCK_NONE : DOTLOCK_BUSY;
}

void RemoveDotLock(const char* path) {
  char lock[PATH_BUFFER_SIZE];
  if (LockNameOf(path, lock)) ::lockfile_remove(lock);
}

BOOL IsFileAtPath(HFILE file, const char* path) {
  char translated[PATH_BUFFER_SIZE];
  if (!TranslateOrFail(path, translated)) return FALSE;
  FileIdentity open;
  if (const WriteBuffer* b = FindBuffer(file); b != nullptr) {
    open = FileIdentity{b->device, b->inode};  // recorded by its open
  } else {
    struct stat held;
    if (::fstat(file, &held) != 0) return FALSE;
    open = FileIdentity{held.st_dev, held.st_ino};
  }
  struct stat named;
  if (::stat(translated, &named) != 0) return FALSE;
  return open.device == named.st_dev && open.inode == named.st_ino ? TRUE : FALSE;
}

BOOL SyncFile(HFILE file) {
  if (!FlushHandle(file)) return FALSE;
  if (syncFails) {
    errno = EIO;
    return FALSE;
  }
  if (::fdatasync(file) != 0) return FALSE;
  ++syncCount;
  RecordIo(IoEvent::kSyncData, 0);
  return TRUE;
}

BOOL SyncFolderOf(const char* path) {
  char translated[PATH_BUFFER_SIZE];
  char folder[PATH_BUFFER_SIZE];
  if (!TranslateOrFail(path, translated)) return FALSE;
  FolderOf(translated, folder);
  if (syncFails) {
    errno = EIO;
    return FALSE;
  }
  int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && (errno == EMFILE || errno == ENFILE) && descriptors::TakeFromReserve())
    fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FALSE;
  const bool synced = ::fsync(fd) == 0;
  CloseDescriptor(fd);
  if (!synced) return FALSE;
  ++syncCount;
  RecordIo(IoEvent::kSyncFolder, 0);
  return TRUE;
}

void SetSyncFailureForTest(BOOL fail) { syncFails = fail != FALSE; }

long SyncCountForTest() { return syncCount; }

BOOL FolderOfPathExists(const char* path) {
  char translated[PATH_BUFFER_SIZE];
  char folder[PATH_BUFFER_SIZE];
  if (!TranslateOrFail(path, translated)) return FALSE;
  FolderOf(translated, folder);  // "/mail" lives in "/"
  struct stat info;
  return ::stat(folder, &info) == 0 && S_ISDIR(info.st_mode) ? TRUE : FALSE;
}

void SetWriteLimitForTest(long long bytesAllowed) {
  writeLimit = bytesAllowed < 0 ? -1 : bytesAllowed;
}

void SetTruncateFailureForTest(BOOL fail) { truncateFails = fail != FALSE; }

}  // namespace platform
