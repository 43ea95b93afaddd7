// libFuzzer target: arbitrary bytes, cut into arbitrary reads, through the
// input pump of a connection on one end of a socketpair.
//
// Input: byte 0 chooses the start and the surroundings (below), bytes 1-2
// seed the lengths of the reads (1 to 64 bytes each), the rest is what the
// client sends. Seeds in corpus/ follow this form.
//
// Checked beyond the sanitizers: after every pump of a connection that is
// not held back the receive ring has room again (reading never stalls), and
// what the socket was given leaves the ring consistent with its indices.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/connection.h"
#include "engine/globals.h"
#include "engine/pump.h"
#include "platform/operator_ui.h"
#include "platform/windowing.h"
#include "support/loopback.h"
#include "support/scripted_operator.h"

namespace {

constexpr std::uint8_t kPreambleMask = 0x03;    // 0 commands, 1 text, 2 raw, 3 raw after "DATA\r"
constexpr std::uint8_t kMailboxRefused = 0x04;  // delivery fails: every message raises an alert
constexpr std::uint8_t kCloseInAlert = 0x08;    // the alert's nested loop closes the connection
constexpr std::uint8_t kLargeRing = 0x10;       // the system's receive buffer, not the smallest
constexpr std::uint8_t kPeerSilent = 0x20;      // the client never reads its replies
constexpr int kSmallReceiveBuffer = 1;
constexpr int kMaxRead = 64;

const char* const kPreambles[] = {
    "",
    "HELO x\r\nMAIL FROM:<a>\r\nRCPT TO:<b>\r\nDATA\r\n",
    "EHLO x\r\nMAIL FROM:<a> BODY=8BITMIME\r\nRCPT TO:<b>\r\nDATA\r\n",
    "EHLO x\r\nMAIL FROM:<a> BODY=8BITMIME\r\nRCPT TO:<b>\r\nDATA\r",
};

Connection* current;
bool closeInAlert;
std::filesystem::path startFolder;  // where the fuzzer reads and writes its corpus
std::string folder;                 // the spools' and mailbox's, current during a run
std::string mailbox;
std::string refusedMailbox;

testsupport::ScriptedOperator fuzzOperator;

platform::LRESULT QuietDialogProc(platform::HWND, platform::UINT, platform::WPARAM,
                                  platform::LPARAM) {
  return 0;
}

void RemoveFolder() {
  std::error_code ignored;
  std::filesystem::current_path(startFolder, ignored);
  std::filesystem::remove_all(folder, ignored);
}

void Prepare() {
  const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string name = std::string(base) + "/tavrin-fuzz-XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) std::abort();
  folder = name;
  startFolder = std::filesystem::current_path();
  std::atexit(RemoveFolder);
  mailbox = folder + "/mail.txt";
  refusedMailbox = folder + "/missing/mail.txt";
  platform::WSADATA data;
  platform::WSAStartup(0x0101, &data);
  // Where the real box runs a nested loop, this one may close the
  // connection being pumped.
  fuzzOperator.insideBox = [] {
    if (closeInAlert && current != nullptr) ConnectionClose(current);
  };
  fuzzOperator.Activate();
  programInstance = 1;
  mainDialog = platform::CreateDialogParamA(programInstance, "DLGTAVRIN",
                                            platform::GetDesktopWindow(), QuietDialogProc, 0);
  std::snprintf(localHostName, HOST_NAME_SIZE, "%s", "tavrin.fuzz");
  logThreshold = 0;
}

// One read notification, as the socket window handles it; false once the
// record has gone.
bool Deliver(int peer, platform::SOCKET socket, const std::uint8_t* bytes, std::size_t count,
             bool silent) {
  // A socketpair's buffer holds far more than one input.
  if (!testsupport::WriteAll(peer, reinterpret_cast<const char*>(bytes), count)) std::abort();
  for (;;) {
    Connection* connection = ConnectionFind(socket);
    current = connection;
    if (connection == nullptr) return false;
    int n = FillReceiveRing(connection);
    if (n <= 0) return true;  // would block: everything given has been read
    InputPump(connection);
    connection = ConnectionFind(socket);
    if (connection == nullptr) return false;
    if (connection->holdReasons != 0) {
      // Held back until the client reads: the socket window would not read
      // it meanwhile. A silent client never will, so its run ends here; any
      // other reads, and the write-ready event resumes the pump.
      if (silent) return false;
      testsupport::ReadAvailable(peer);
      if (FlushSendRing(connection) >= 0) ReleaseSendRoomHold(connection);
      continue;
    }
    if (ReceiveFree(connection) == 0) std::abort();  // the pump must always free room
    if (!silent) testsupport::ReadAvailable(peer);
  }
}

void CleanFolder() {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    std::filesystem::remove(entry.path(), ignored);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool prepared = false;
  if (!prepared) {
    Prepare();
    prepared = true;
  }
  if (size < 3) return 0;
  // Spools are made in the current folder; the corpus paths are relative to
  // the one the fuzzer started in.
  std::filesystem::current_path(folder);
  const std::uint8_t mode = data[0];
  std::uint32_t seed = (static_cast<std::uint32_t>(data[1]) << 8 | data[2]) + 1;
  data += 3;
  size -= 3;

  closeInAlert = (mode & kCloseInAlert) != 0;
  const std::string& box = (mode & kMailboxRefused) ? refusedMailbox : mailbox;
  std::snprintf(mailPath, MAIL_PATH_SIZE, "%s", box.c_str());

  int ends[2];
  testsupport::MakeSocketPair(ends, (mode & kLargeRing) ? 0 : kSmallReceiveBuffer);
  platform::SOCKET socket = platform::AdoptDescriptor(ends[0]);
  Connection* connection = ConnectionCreate(socket);
  if (connection == nullptr) std::abort();
  std::snprintf(connection->peerName, PEER_NAME_SIZE, "%s", "client.fuzz");

  const bool silent = (mode & kPeerSilent) != 0;
  const char* preamble = kPreambles[mode & kPreambleMask];
  bool alive = Deliver(ends[1], socket, reinterpret_cast<const std::uint8_t*>(preamble),
                       std::strlen(preamble), silent);
  std::size_t offset = 0;
  while (alive && offset < size) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    std::size_t length = 1 + seed % kMaxRead;
    if (length > size - offset) length = size - offset;
    alive = Deliver(ends[1], socket, data + offset, length, silent);
    offset += length;
  }
  if (Connection* left = ConnectionFind(socket)) {
    current = left;
    ConnectionClose(left);  // delivers a message still open, as a peer's close does
  }
  current = nullptr;
  testsupport::CloseDescriptor(ends[1]);
  CleanFolder();
  std::filesystem::current_path(startFolder);
  return 0;
}
