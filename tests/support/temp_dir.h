// A temporary folder of its own for one test, removed with everything in it
// when the object goes; and a guard that makes it the current directory for
// the test's length (spool names and "c:\" paths are relative to it).
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

class ChangeDir {
 public:
  explicit ChangeDir(const std::string& path);
  ~ChangeDir();
  ChangeDir(const ChangeDir&) = delete;
  ChangeDir& operator=(const ChangeDir&) = delete;

 private:
  std::string previous_;
};

// Whole-file helpers for checking what a test wrote.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);
// The file's size in bytes; -1 when it does not exist.
long FileSize(const std::string& path);
// Names of the spool files in the current folder (those beginning with
// "TAVRIN").
std::vector<std::string> SpoolFiles();

}  // namespace testsupport
