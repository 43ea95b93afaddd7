// The parts of the store's test helpers that use the system's own calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "support/store_support.h"

namespace testsupport {

// folder_ is declared before enter_, so its path exists by the time enter_ changes into it.
WorkingFolder::WorkingFolder() : enter_(folder_.path()) {}

// Members go in reverse order: enter_ returns to the previous directory before folder_ removes its
// own.
WorkingFolder::~WorkingFolder() = default;

void WorkingFolder::MakeUnwritable() { ::chmod(path().c_str(), 0500); }
void WorkingFolder::MakeWritable() { ::chmod(path().c_str(), 0700); }
void WorkingFolder::Vanish() { std::filesystem::remove_all(path()); }
// folder_ still holds the same path, so the folder made again here is also removed at the end.
void WorkingFolder::Reappear() {
  std::filesystem::create_directory(path());
  std::filesystem::current_path(path());
}

bool RunningAsRoot() { return ::geteuid() == 0; }

StandardOutputClosed::StandardOutputClosed() {
  std::fflush(stdout);
  saved_ = ::dup(STDOUT_FILENO);
  const int readOnly = ::open("/dev/null", O_RDONLY);
  ::dup2(readOnly, STDOUT_FILENO);
  ::close(readOnly);
}

StandardOutputClosed::~StandardOutputClosed() {
  std::fflush(stdout);
  // Clears the error that failed writes left on the stream.
  std::clearerr(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
}

}  // namespace testsupport
