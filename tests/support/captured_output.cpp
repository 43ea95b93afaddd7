/*
 * Swaps the descriptor for an unlinked temporary file at construction and puts the saved duplicate
 * back at destruction.
 */
#include "support/captured_output.h"

#include <cstdlib>
#include <filesystem>

#include <unistd.h>

namespace testsupport {

CapturedOutput::CapturedOutput(int descriptor) : descriptor_(descriptor) {
  std::string name = (std::filesystem::temp_directory_path() / "tavrin-output-XXXXXX").string();
  file_ = mkstemp(name.data());
  if (file_ < 0) std::abort();
  unlink(name.c_str());
  saved_ = dup(descriptor);
  dup2(file_, descriptor);
}

CapturedOutput::~CapturedOutput() {
  dup2(saved_, descriptor_);
  close(saved_);
  close(file_);
}

std::string CapturedOutput::Text() const {
  std::string text;
  char chunk[4096];
  off_t offset = 0;
  for (;;) {
    // pread leaves alone the file offset that the redirected descriptor shares, so reading in
    // mid-capture does not move where the next write lands.
    ssize_t got = pread(file_, chunk, sizeof chunk, offset);
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
    offset += got;
  }
  return text;
}

}  // namespace testsupport
