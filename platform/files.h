// Files: open with share modes, read, write, seek, close, delete, unique
// spool names, and the path translation.
//
// Paths: every path taken here goes through TranslatePath first: backslashes
// become slashes and a leading drive ("c:\", "C:/", or "c:" before a name)
// maps to the drive root, which is the current working directory
// ("c:\mail.txt" is "./mail.txt"). POSIX paths are used as given. A path
// whose translation does not fit PATH_BUFFER_SIZE fails with ENAMETOOLONG
// rather than naming a cut, different file.
//
// Share modes are advisory locks taken without waiting: an open file
// description lock (F_OFD_SETLK, whole file) together with flock.
// OF_SHARE_EXCLUSIVE is a write lock and LOCK_EX; OF_SHARE_DENY_WRITE a read
// lock and LOCK_SH; no share flag (or OF_SHARE_DENY_NONE) takes no lock. Both
// kinds conflict with a mail reader's fcntl (classic POSIX or OFD) and flock
// locks, and with our own other opens of the same file in this process, so a
// holder makes an open fail as "another program has it open" does. When the
// lock needs an access the mode lacks (a write lock on OF_READ, a read lock on
// OF_WRITE), the file is opened for reading and writing.
//
// OF_WRITE alone fails when the file does not exist (nErrCode
// FILE_ERROR_NOT_FOUND), so a
// caller can fall back to OF_CREATE exactly then. OF_CREATE opens with O_CREAT
// (mode 0600, a mailbox is private) but without O_TRUNC, takes the lock, and
// only then empties the file, so it never empties a file that someone else
// holds. OF_EXIST opens and closes at once and fails when the file cannot be
// opened with a deny-write share, so a file held exclusively counts as
// absent. OF_DELETE removes the file. Directories, pipes and sockets are never
// opened (EISDIR, ENXIO); the open itself never waits (O_NONBLOCK, cleared
// afterwards). Every descriptor is close-on-exec.
//
// OFSTRUCT: nErrCode is the errno of a failure (EWOULDBLOCK for a share
// conflict, whatever kind of lock the holder took), 0 on success; szPathName
// the translated path, cut to fit.
//
// Handles are the descriptors themselves: never -1 on success.
//
// Buffered writes: each handle opened for writing takes one buffer of
// FILE_BUFFER_SIZE bytes from a pool of FILE_BUFFER_COUNT allocated once;
// when the pool is exhausted its writes go straight to the file. The buffer is
// written out when full, before any _llseek, _lread or TruncateFile on the
// handle, at FlushFile and _lclose, and by FlushAllFiles. A write error that surfaces at
// such a flush is reported by the call that flushed (_lwrite, _llseek and
// _lread give -1, FlushFile FALSE, _lclose -1). The bytes that could not be written are
// dropped, and from then on every _lwrite on that handle fails and its _lclose
// gives -1, so a later write never lands behind a gap; TruncateFile clears
// that state. An unbuffered handle reports each failed write by itself.
#pragma once

#include "platform/types.h"

namespace platform {

constexpr UINT OF_READ = 0x0000;
constexpr UINT OF_WRITE = 0x0001;
constexpr UINT OF_READWRITE = 0x0002;
constexpr UINT OF_SHARE_EXCLUSIVE = 0x0010;
constexpr UINT OF_SHARE_DENY_WRITE = 0x0020;
constexpr UINT OF_SHARE_DENY_NONE = 0x0040;
constexpr UINT OF_DELETE = 0x0200;
constexpr UINT OF_CREATE = 0x1000;
constexpr UINT OF_EXIST = 0x4000;

// What callers test of a failure and ask of _llseek, in the layer's own
// names: no system header reaches the tiers above. nErrCode is the system's
// error number, and FILE_ERROR_NOT_FOUND the one for a missing file.
constexpr WORD FILE_ERROR_NOT_FOUND = 2;
constexpr int FILE_BEGIN = 0;
constexpr int FILE_CURRENT = 1;
constexpr int FILE_END = 2;

constexpr int OFS_MAXPATHNAME = 128;
struct OFSTRUCT {
  BYTE cBytes = 0;
  BYTE fFixedDisk = 0;
  WORD nErrCode = 0;  // errno of the failure, 0 on success
  char szPathName[OFS_MAXPATHNAME] = {};
};

constexpr int MAX_PATH = 260;
// Room for a translated path, terminator included.
constexpr int PATH_BUFFER_SIZE = 4096;
// The write buffers of open handles.
constexpr int FILE_BUFFER_SIZE = 64 * 1024;
constexpr int FILE_BUFFER_COUNT = 32;
// Longest name GetTempFileNameA gives, terminator not included.
constexpr int TEMP_NAME_MAX = 143;

// HFILE_ERROR (-1) on failure. With OF_EXIST and OF_DELETE the result is 1 on
// success and no handle stays open. `info` may be none.
HFILE OpenFile(const char* path, OFSTRUCT* info, UINT mode);
// Bytes read (up to count), 0 at the end, -1 (HFILE_ERROR) on failure.
UINT _lread(HFILE file, void* buffer, UINT count);
// count when all bytes were taken, -1 (as UINT) on failure.
UINT _lwrite(HFILE file, const char* buffer, UINT count);
// New position, -1 on failure; origin FILE_BEGIN, FILE_CURRENT or FILE_END.
long _llseek(HFILE file, long offset, int origin);
// 0 on success, -1 (HFILE_ERROR) on failure (a failed flush included). The
// handle is closed in either case.
HFILE _lclose(HFILE file);

// Cuts the file to `size` bytes and moves the handle's position there, so a
// failed append can be taken back. Buffered bytes are written first (any that
// cannot be are dropped; the cut is meant to go back to before them) and a
// handle's failed state is cleared. TRUE when the file was cut.
BOOL TruncateFile(HFILE file, long size);

// Writes out the handle's buffer now. FALSE when that, or an earlier flush,
// failed: a caller that must take a failed append back calls it before
// _lclose, while it can still TruncateFile.
BOOL FlushFile(HFILE file);

// Writes out the buffer of every open handle, so a file that the program's
// end leaves open on disk holds every byte written to it. The layer also does
// this itself when the process exits normally (return from main or exit).
// Only handles this process opened are written: a forked child inherits its
// parent's buffers and must not write them a second time (a child that ends
// without exec should still end with _exit).
void FlushAllFiles();

// Makes a new, empty file (O_EXCL, mode 0600) whose name is unique in
// `directory`: the translated directory, a slash, `prefix`, TEMP_NAME_DIGITS
// hexadecimal digits and ".TMP" ("./TAVRIN3F2A09C1D4E5B6A7.TMP" for "."),
// with no blanks unless directory or prefix have them, at most TEMP_NAME_MAX
// characters, usable unchanged from the current directory. The digits are a
// keyed hash of a counter under a key drawn once from the kernel
// (getrandom), so no other user can tell the next name. A name already taken
// (a leftover) is skipped. Writes the name into `name` (room for MAX_PATH)
// and returns a number, never 0. Returns 0 and leaves `name` empty when no
// file could be made (the folder is missing or not writable, the name would
// be too long, or MADE_NAME_LIMIT made names are alive). With `unique` not 0,
// only the name for that number is made (its digits as they are), no file
// is created, and `unique` is returned.
//
// A made name cannot be swapped under the caller, even in a folder that
// others may write: the layer keeps the create's descriptor and the file's
// device and inode until OF_DELETE removes the name. OpenFile with OF_CREATE
// takes over that descriptor instead of opening the name again; every other
// open of the name follows no symbolic link and fails (nErrCode ESTALE) when
// it finds another file than the one made.
constexpr int TEMP_NAME_DIGITS = 16;
constexpr int MADE_NAME_LIMIT = 4096;  // made names alive at once
UINT GetTempFileNameA(const char* directory, const char* prefix, UINT unique, char* name);

// A delivery's stretch of opens (the mailbox, the spool read back, the
// viewer's): between these two calls, an open that finds no descriptor free
// takes one of the layer's reserve (descriptor_reserve.h) and tries again, so
// a message that was accepted is not refused for want of a descriptor.
// Everything else meets the limit that reserve's size early. Calls nest; the
// last end holds the reserve again as far as descriptors are free. Closing
// any handle of this layer counts as a descriptor freed: listeners that ran
// out of descriptors are watched again.
void BeginReservedOpens();
void EndReservedOpens();

// Whether the folder that would hold the file `path` names (after the
// translation; the current directory for a bare name) exists as a folder, so
// start-up can warn about a mailbox that no delivery could create.
BOOL FolderOfPathExists(const char* path);

// The path translation above, into `out` of `capacity` bytes (cut to fit,
// always terminated when capacity > 0).
void TranslatePath(const char* path, char* out, int capacity);

// Dotlocks: "<path>.lock" beside a file (the translated path), as Debian's
// mail programs take it (liblockfile: a unique file linked to the lock's name,
// the result checked by inode, our process id written in it). One attempt,
// never a wait. A lock is stale, and taken over, when its process id is dead
// or its mtime is more than DOTLOCK_STALE_SECONDS older than the file
// system's time (read from a file made in the lock's folder); a lock that
// holds this process's own id is never stale, since an outer delivery of ours
// may be holding it while an alert is open.
// CreateDotLock(path): DOTLOCK_TAKEN (the caller removes it with
// RemoveDotLock, on every path); DOTLOCK_NONE when the folder refuses new
// files (EACCES, EPERM, EROFS): the kernel locks alone guard the file, and
// there is nothing to remove; DOTLOCK_BUSY when someone else holds it or any
// other failure keeps it from being made: the file counts as locked.
// While taking it, at most one descriptor of its own is open for a moment;
// none stays open.
constexpr int DOTLOCK_TAKEN = 1;
constexpr int DOTLOCK_NONE = 0;
constexpr int DOTLOCK_BUSY = -1;
constexpr long DOTLOCK_STALE_SECONDS = 300;
int CreateDotLock(const char* path);
void RemoveDotLock(const char* path);

// Whether the open handle is still the file that `path` names (same device
// and inode): a reader may have renamed another file in meanwhile. FALSE
// when the path names nothing or another file.
BOOL IsFileAtPath(HFILE file, const char* path);

// Stable storage. SyncFile writes out the handle's buffer and waits until
// the file's data is on stable storage (fdatasync); SyncFolderOf does the
// same for the folder that holds `path` (fsync of the folder), so that a
// file made there is found after a crash. FALSE on failure.
BOOL SyncFile(HFILE file);
BOOL SyncFolderOf(const char* path);

// Test hook: while on, SyncFile and SyncFolderOf fail (EIO) without syncing.
void SetSyncFailureForTest(BOOL fail);
// Test hook: how many syncs (SyncFile and SyncFolderOf that succeeded) this
// process made.
long SyncCountForTest();

// Test hook: makes file writes fail as on a full disk (ENOSPC) after
// `bytesAllowed` more bytes have been written through the handles of this
// layer (what reaches the file, not what _lwrite buffers); a negative value
// removes the hook.
void SetWriteLimitForTest(long long bytesAllowed);
// Test hook: while on, TruncateFile fails (EIO) without cutting.
void SetTruncateFailureForTest(BOOL fail);

}  // namespace platform
