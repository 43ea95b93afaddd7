#include "support/engine_peer.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "engine/connection.h"
#include "engine/globals.h"
#include "engine/pump.h"
#include "platform/operator_ui.h"
#include "platform/sockets.h"
#include "platform/windowing.h"

namespace testsupport {

namespace {

constexpr int kFeedRoundLimit = 100000;  // a hang guard, never reached by a working pump
constexpr char kRecordStart[] = "\r\nFrom ";
constexpr char kReceivedLine[] = "\r\nReceived: ";

std::string folder;
std::string mailbox;
// The process that made the folder: a forked child that ends through exit
// runs the atexit list it inherited, and must not remove its parent's folder.
pid_t folderOwner = 0;

void RemoveFolder() {
  if (::getpid() != folderOwner) return;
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
  mailbox = folder + "/mail.txt";
  folderOwner = ::getpid();
  std::atexit(RemoveFolder);
}

}  // namespace

namespace {

// The folder is made once. What PrepareEngine sets again for every test is
// put back by the state guard after each test (the current directory, the
// globals), and another test may have destroyed the dialog.
void EnterEngineWorld() {
  std::filesystem::current_path(folder);
  programInstance = 1;
  EnsureOperatorDialog();
  std::strncpy(localHostName, kHostName, HOST_NAME_SIZE - 1);
  std::strncpy(mailPath, mailbox.c_str(), MAIL_PATH_SIZE - 1);
}

void PrepareOnce() {
  static bool prepared = false;
  if (!prepared) {
    prepared = true;
    MakeFolder();
    platform::WSADATA data;
    platform::WSAStartup(0x0101, &data);
    platform::UseConsoleOperator();
    EnterEngineWorld();
  }
}

}  // namespace

void PrepareEngine() {
  PrepareOnce();
  EnterEngineWorld();
  // Each test starts with no spool file, as in a process of its own: a test
  // that keeps one (a short spool is kept for the operator) checks it itself.
  for (const std::string& name : SpoolFiles()) std::filesystem::remove(folder + "/" + name);
  logThreshold = 0;
  platform::SendDlgItemMessageA(mainDialog, platform::LOG_LIST_ITEM, platform::LB_RESETCONTENT, 0,
                                0);
}

const std::string& MailboxPath() { return mailbox; }

const std::string& EngineFolder() { return folder; }

std::string MailboxBytes() { return ReadFile(mailbox); }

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
  // A socketpair's buffer holds far more than any test sends at once.
  if (!WriteAll(peer_, bytes.data(), bytes.size())) std::abort();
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

void Peer::ShutdownWrite() { testsupport::ShutdownWrite(peer_); }

}  // namespace testsupport
