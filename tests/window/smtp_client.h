// A blocking SMTP client for the window tests: runs on its own thread while
// the server runs in the test's Qt loop. Reads time out after a generous hang
// guard, so a stuck server fails the test instead of hanging it.
#pragma once

#include <string>

namespace window_test {

class SmtpClient {
 public:
  SmtpClient() = default;
  ~SmtpClient();
  SmtpClient(const SmtpClient&) = delete;
  SmtpClient& operator=(const SmtpClient&) = delete;

  bool Connect(int port);
  bool Send(const std::string& line);  // adds CR LF
  // One whole reply (its continuation lines included); its code, or 0.
  int Reply(std::string* text = nullptr);
  // Sends `line` and returns the code of its reply.
  int Command(const std::string& line) { return Send(line) ? Reply() : 0; }

 private:
  bool ReadLine(std::string* line);
  int socket_ = -1;
  std::string buffered_;
};

// A TCP port for a test server, reserved for this process (see
// testsupport::FreePort).
int FreePort();

}  // namespace window_test
