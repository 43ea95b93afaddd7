// Files: open with share modes, read, write, seek, close, delete, unique
// spool names, and the path translation.
//
// Paths: a DOS-style path is translated here: backslashes become slashes and a
// leading drive ("c:\") maps to the drive root, which is the current working
// directory ("c:\mail.txt" is "./mail.txt"). POSIX paths are used as given.
//
// Share modes are advisory locks taken without waiting: an open file
// description lock (F_OFD_SETLK) together with flock. OF_SHARE_EXCLUSIVE is a
// write lock and LOCK_EX; OF_SHARE_DENY_WRITE a read lock and LOCK_SH. So a
// mail reader holding the mailbox with fcntl or flock makes an open fail, as
// "another program has it open" does. OF_CREATE opens with O_CREAT but
// without O_TRUNC, takes the lock, and only then empties the file, so it never
// empties a file that someone else holds. OF_EXIST opens and closes at once
// and fails when the file cannot be opened (also when it is held exclusively).
// OF_DELETE removes the file.
//
// Writes to a handle may be buffered by the layer (a fixed buffer per open
// file); _lclose flushes, and a write error that surfaces at that flush is
// reported by _lclose's result and by LastWriteFailed.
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

constexpr int OFS_MAXPATHNAME = 128;
struct OFSTRUCT {
  BYTE cBytes = 0;
  BYTE fFixedDisk = 0;
  WORD nErrCode = 0;  // errno of the failure, 0 on success
  char szPathName[OFS_MAXPATHNAME] = {};
};

constexpr int MAX_PATH = 260;

// HFILE_ERROR (-1) on failure. With OF_EXIST and OF_DELETE the result is a
// value other than -1 on success and no handle stays open.
HFILE OpenFile(const char* path, OFSTRUCT* info, UINT mode);
// Bytes read, 0 at the end, -1 (HFILE_ERROR) on failure.
UINT _lread(HFILE file, void* buffer, UINT count);
// Bytes written, -1 (as UINT) on failure.
UINT _lwrite(HFILE file, const char* buffer, UINT count);
// New position, -1 on failure; origin 0 start, 1 current, 2 end.
long _llseek(HFILE file, long offset, int origin);
// 0 on success, -1 (HFILE_ERROR) on failure (a failed flush included).
HFILE _lclose(HFILE file);

// Makes a new, empty file whose name is unique in `directory`, built from
// `prefix` (no blanks, at most 143 characters), created with O_EXCL, and
// writes its path into `name` (room for MAX_PATH). Returns a non-zero number,
// or 0 when no file could be made.
UINT GetTempFileNameA(const char* directory, const char* prefix, UINT unique, char* name);

// The path translation above, into `out` of `capacity` bytes (cut to fit).
void TranslatePath(const char* path, char* out, int capacity);

// Test hook: makes file writes fail as on a full disk after `bytesAllowed`
// more bytes have been written through this layer; a negative value removes
// the hook.
void SetWriteLimitForTest(long long bytesAllowed);

}  // namespace platform
