// The user folder over POSIX: environment, mkdir, chdir, link(2).
#include "platform/user_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/text.h"

namespace platform {

namespace {

constexpr mode_t USER_FOLDER_MODE = 0700;
constexpr mode_t SETTINGS_FILE_MODE = 0600;
constexpr char DATA_HOME_VARIABLE[] = "XDG_DATA_HOME";
constexpr char HOME_VARIABLE[] = "HOME";
constexpr char DEFAULT_DATA_HOME[] = "/.local/share";  // below $HOME
constexpr char FOLDER_NAME[] = "/tavrin";
constexpr char TEMPORARY_SUFFIX[] = ".XXXXXX";  // mkstemp's pattern

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

// Joins up to three parts into out; false when they do not fit.
bool Join(char* out, int size, const char* a, const char* b, const char* c = "") {
  const int length = std::snprintf(out, static_cast<std::size_t>(size), "%s%s%s", a, b, c);
  return length >= 0 && length < size;
}

bool IsFolder(const char* path) {
  struct stat status;
  return ::stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// One mkdir; a folder that is there already (made by a racing start too)
// counts as made.
bool MakeOneFolder(const char* path) {
  if (::mkdir(path, USER_FOLDER_MODE) == 0) return true;
  return errno == EEXIST && IsFolder(path);
}

bool WriteAll(int fd, const char* data, int length) {
  while (length > 0) {
    const ssize_t written = ::write(fd, data, static_cast<std::size_t>(length));
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    length -= static_cast<int>(written);
  }
  return true;
}

}  // namespace

bool FindUserFolder(char* path, int size) {
  path[0] = '\0';
  const char* dataHome = std::getenv(DATA_HOME_VARIABLE);
  if (IsAbsolute(dataHome)) return Join(path, size, dataHome, FOLDER_NAME);
  const char* home = std::getenv(HOME_VARIABLE);
  if (!IsAbsolute(home)) return false;
  return Join(path, size, home, DEFAULT_DATA_HOME, FOLDER_NAME);
}

bool MakeUserFolder(const char* path) {
  if (IsFolder(path)) return true;
  char partial[FOLDER_PATH_SIZE];
  if (CopyText(partial, sizeof partial, path) != std::strlen(path)) return false;
  // Each parent from the root down, then the folder itself.
  for (char* slash = std::strchr(partial + 1, '/'); slash != nullptr;
       slash = std::strchr(slash + 1, '/')) {
    *slash = '\0';
    const bool made = IsFolder(partial) || MakeOneFolder(partial);
    *slash = '/';
    if (!made) return false;
  }
  return MakeOneFolder(partial);
}

bool EnterFolder(const char* path) { return ::chdir(path) == 0; }

bool MakeAbsolutePath(const char* name, char* out, int size) {
  if (IsAbsolute(name)) return Join(out, size, name, "");
  char here[FOLDER_PATH_SIZE];
  if (::getcwd(here, sizeof here) == nullptr) return false;
  return Join(out, size, here, "/", name);
}

FileOnceResult CreateFileOnce(const char* path, const char* data, int length) {
  struct stat status;
  if (::lstat(path, &status) == 0) return FileOnceResult::Existed;
  char temporary[FOLDER_PATH_SIZE];
  if (!Join(temporary, sizeof temporary, path, TEMPORARY_SUFFIX)) return FileOnceResult::Failed;
  const int fd = ::mkostemp(temporary, O_CLOEXEC);
  if (fd < 0) return FileOnceResult::Failed;
  const bool written =
      ::fchmod(fd, SETTINGS_FILE_MODE) == 0 && WriteAll(fd, data, length) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  FileOnceResult result = FileOnceResult::Failed;
  if (written && closed) {
    // link(2) fails with EEXIST rather than replace a file another start
    // wrote in the meantime.
    if (::link(temporary, path) == 0) {
      result = FileOnceResult::Created;
    } else if (errno == EEXIST) {
      result = FileOnceResult::Existed;
    }
  }
  ::unlink(temporary);
  return result;
}

}  // namespace platform
