// The parts of the store's test helpers that use the system's own calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "support/store_support.h"

namespace store_test {

WorkingFolder::WorkingFolder() : enter_(folder_.path()) {}

WorkingFolder::~WorkingFolder() = default;

void WorkingFolder::MakeUnwritable() { ::chmod(path().c_str(), 0500); }
void WorkingFolder::MakeWritable() { ::chmod(path().c_str(), 0700); }
void WorkingFolder::Vanish() { std::filesystem::remove_all(path()); }
void WorkingFolder::Reappear() {
  std::filesystem::create_directory(path());
  std::filesystem::current_path(path());
}

bool RunningAsRoot() { return ::geteuid() == 0; }

long FileSize(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

std::vector<std::string> SpoolFiles() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("TAVRIN", 0) == 0) names.push_back(name);
  }
  return names;
}

StandardOutputClosed::StandardOutputClosed() {
  std::fflush(stdout);
  saved_ = ::dup(STDOUT_FILENO);
  const int readOnly = ::open("/dev/null", O_RDONLY);
  ::dup2(readOnly, STDOUT_FILENO);
  ::close(readOnly);
}

StandardOutputClosed::~StandardOutputClosed() {
  std::fflush(stdout);
  std::clearerr(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
}

}  // namespace store_test
