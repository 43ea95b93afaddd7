/*
 * Sends command lines to a loopback port and collects the replies, blocking as it reads. Received
 * bytes gather in one buffer, from which lines are cut and joined into replies. Connect must
 * succeed before the other calls.
 */
#include "smtp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>

#include "support/loopback.h"

namespace window_test {
namespace {

constexpr int kHangGuardSeconds = 30;

}  // namespace

SmtpClient::~SmtpClient() {
  if (socket_ >= 0) close(socket_);
}

bool SmtpClient::Connect(int port) {
  socket_ = testsupport::ConnectLoopback(port);
  if (socket_ < 0) return false;
  // After this long without data recv fails, ReadLine gives false and Reply 0.
  timeval guard{kHangGuardSeconds, 0};
  return setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard) == 0;
}

bool SmtpClient::Send(const std::string& line) {
  return testsupport::WriteAll(socket_, line + "\r\n");
}

bool SmtpClient::ReadLine(std::string* line) {
  for (;;) {
    const std::size_t end = buffered_.find("\r\n");
    if (end != std::string::npos) {
      *line = buffered_.substr(0, end);
      // What follows the line stays buffered, since one recv may bring several lines or half of
      // one.
      buffered_.erase(0, end + 2);
      return true;
    }
    char chunk[1024];
    const ssize_t n = ::recv(socket_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

int SmtpClient::Reply(std::string* text) {
  std::string line;
  if (text != nullptr) text->clear();
  while (ReadLine(&line)) {
    if (text != nullptr) *text += line + "\n";
    // "250-SIZE" continues the reply; "250 OK" ends it with 250.
    if (line.size() < 4 || line[3] != '-') return std::atoi(line.substr(0, 3).c_str());
  }
  return 0;
}

int FreePort() { return testsupport::FreePort(); }

}  // namespace window_test
