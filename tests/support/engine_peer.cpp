#include "support/engine_peer.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "engine/connection.h"
#include "engine/globals.h"
#include "engine/pump.h"
#include "platform/operator_ui.h"
#include "platform/sockets.h"
#include "platform/windowing.h"
#include "support/posix_peer.h"

namespace engine_test {

namespace {

constexpr int kLogLineCapacity = 512;
constexpr int kFeedRoundLimit = 100000;  // a hang guard, never reached by a working pump
constexpr char kRecordStart[] = "\r\nFrom ";
constexpr char kReceivedLine[] = "\r\nReceived: ";

std::string folder;
std::string mailbox;

platform::LRESULT QuietDialogProc(platform::HWND, platform::UINT, platform::WPARAM,
                                  platform::LPARAM) {
  return 0;
}

void RemoveFolder() {
  std::error_code ignored;
  std::filesystem::current_path("/", ignored);
  std::filesystem::remove_all(folder, ignored);
}

// Memory-backed when the system has such a folder: the split tests deliver
// thousands of messages, and a disk that syncs each one makes them crawl.
std::string TemporaryBase() {
  std::error_code ignored;
  if (std::filesystem::is_directory("/dev/shm", ignored) && ::access("/dev/shm", W_OK) == 0) {
    return "/dev/shm";
  }
  const char* base = std::getenv("TMPDIR");
  return base != nullptr && base[0] != '\0' ? base : "/tmp";
}

void MakeFolder() {
  std::string pattern = TemporaryBase() + "/tavrin-engine-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) std::abort();
  folder = name.data();
  std::filesystem::current_path(folder);
  mailbox = folder + "/mail.txt";
  std::atexit(RemoveFolder);
}

}  // namespace

namespace {

void PrepareOnce() {
  static bool prepared = false;
  if (!prepared) {
    prepared = true;
    MakeFolder();
    platform::WSADATA data;
    platform::WSAStartup(0x0101, &data);
    platform::UseConsoleOperator();
    programInstance = 1;
    mainDialog = platform::CreateDialogParamA(programInstance, "DLGTAVRIN",
                                              platform::GetDesktopWindow(), QuietDialogProc, 0);
    std::strncpy(localHostName, kHostName, HOST_NAME_SIZE - 1);
    std::strncpy(mailPath, mailbox.c_str(), MAIL_PATH_SIZE - 1);
  }
}

}  // namespace

void PrepareEngine() {
  PrepareOnce();
  logThreshold = 0;
  platform::SendDlgItemMessageA(mainDialog, platform::LOG_LIST_ITEM, platform::LB_RESETCONTENT, 0,
                                0);
}

const std::string& MailboxPath() { return mailbox; }

std::string MailboxBytes() {
  std::ifstream in(mailbox, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void RemoveMailbox() { std::filesystem::remove(mailbox); }

std::vector<std::string> MailboxMessages() {
  std::string all = MailboxBytes();
  std::vector<std::string> messages;
  std::size_t start = all.find(kRecordStart);
  while (start != std::string::npos) {
    std::size_t received = all.find(kReceivedLine, start + 1);
    if (received == std::string::npos) break;
    std::size_t text = all.find("\r\n", received + 2);
    if (text == std::string::npos) break;
    text += 2;
    std::size_t next = all.find(kRecordStart, text);
    messages.push_back(
        all.substr(text, next == std::string::npos ? std::string::npos : next - text));
    start = next;
  }
  return messages;
}

std::vector<std::string> SpoolFilesLeft() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("TAVRIN", 0) == 0) names.push_back(name);
  }
  return names;
}

int LogCount() {
  return static_cast<int>(platform::SendDlgItemMessageA(mainDialog, platform::LOG_LIST_ITEM,
                                                        platform::LB_GETCOUNT, 0, 0));
}

std::string LogLine(int index) {
  char line[kLogLineCapacity] = {};
  auto length = platform::SendDlgItemMessageA(
      mainDialog, platform::LOG_LIST_ITEM, platform::LB_GETTEXT,
      static_cast<platform::WPARAM>(index), reinterpret_cast<platform::LPARAM>(line));
  if (length < 0) return {};
  return std::string(line, static_cast<std::size_t>(length));
}

std::vector<std::string> LogLinesSince(int mark) {
  std::vector<std::string> lines;
  for (int i = mark; i < LogCount(); ++i) lines.push_back(LogLine(i));
  return lines;
}

Peer::Peer(int receiveBuffer) {
  PrepareOnce();
  int ends[2];
  MakeSocketPair(ends, receiveBuffer);
  socket_ = platform::AdoptDescriptor(ends[0]);
  peer_ = ends[1];
  Connection* connection = ConnectionCreate(socket_);
  if (connection == nullptr) std::abort();
  std::strncpy(connection->peerName, kPeerName, PEER_NAME_SIZE - 1);
  connection->peerAddress.sin_family = platform::AF_INET;
  connection->peerAddress.sin_addr.s_addr = platform::htonl(0x7F000001u);
}

Peer::~Peer() {
  if (Connection* connection = record()) ConnectionClose(connection);
  CloseDescriptor(peer_);
}

Connection* Peer::record() const { return ConnectionFind(socket_); }

void Peer::Feed(std::string_view bytes) {
  WriteAll(peer_, bytes.data(), bytes.size());
  for (int round = 0; round < kFeedRoundLimit; ++round) {
    Connection* connection = record();
    if (connection == nullptr) return;
    // A held connection is not read, as the socket window would not read it.
    if (connection->holdReasons != 0) return;
    if (PendingBytes(platform::DescriptorOf(socket_)) == 0) return;
    if (FillReceiveRing(connection) <= 0) return;
    InputPump(connection);
  }
  std::abort();
}

void Peer::FeedCut(std::string_view bytes, const std::vector<std::size_t>& cuts) {
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    if (cut < from || cut > bytes.size()) continue;
    Feed(bytes.substr(from, cut - from));
    from = cut;
  }
  Feed(bytes.substr(from));
}

void Peer::FeedBytewise(std::string_view bytes) {
  for (char c : bytes) Feed(std::string_view(&c, 1));
}

std::string Peer::Replies() { return ReadAvailable(peer_); }

void Peer::ShutdownWrite() { engine_test::ShutdownWrite(peer_); }

}  // namespace engine_test
