#include "smtp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>

namespace window_test {
namespace {

constexpr int kHangGuardSeconds = 30;

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

SmtpClient::~SmtpClient() {
  if (socket_ >= 0) close(socket_);
}

bool SmtpClient::Connect(int port) {
  socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket_ < 0) return false;
  timeval guard{kHangGuardSeconds, 0};
  setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  sockaddr_in address = Loopback(port);
  return ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool SmtpClient::Send(const std::string& line) {
  const std::string bytes = line + "\r\n";
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool SmtpClient::ReadLine(std::string* line) {
  for (;;) {
    const std::size_t end = buffered_.find("\r\n");
    if (end != std::string::npos) {
      *line = buffered_.substr(0, end);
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
    if (line.size() < 4 || line[3] != '-') return std::atoi(line.substr(0, 3).c_str());
  }
  return 0;
}

int FreePort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = Loopback(0);
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);
  return ntohs(address.sin_port);
}

}  // namespace window_test
