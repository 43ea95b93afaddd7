// Catches what is written to a descriptor (standard output or error) while an
// object of this class lives, through a temporary file put in its place.
#pragma once

#include <string>

namespace testsupport {

class CapturedOutput {
 public:
  explicit CapturedOutput(int descriptor);
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // Everything written so far.
  std::string Text() const;

 private:
  int descriptor_;
  int saved_;
  int file_;
};

}  // namespace testsupport
