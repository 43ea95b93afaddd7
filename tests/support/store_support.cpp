/*
 * Prepares the server's side of a store test: a quiet operator window in a known state, and a
 * connection whose two ends live in one process. ClientLink joins a platform socket, owned by a
 * Connection record, to a plain client descriptor. Feed writes at the client end and then runs the
 * receive ring and the input pump itself, so no window message is needed to deliver input.
 */
#include "support/store_support.h"

#include <cstdio>
#include <stdexcept>

#include "engine/catalogue.h"
#include "engine/commands.h"
#include "engine/connection.h"
#include "engine/globals.h"
#include "engine/pump.h"
#include "platform/files.h"
#include "platform/operator_ui.h"
#include "platform/sockets.h"
#include "platform/windowing.h"
#include "shell/dialogs.h"
#include "shell/operator_window.h"
#include "store/spool.h"
#include "support/console_operator.h"

namespace testsupport {

namespace {

constexpr int TITLE_READ_SIZE = 64;
constexpr platform::DWORD LOOPBACK = 0x7F000001;

void Require(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(what);
}

}  // namespace

// The console operator is chosen before the dialog is made. The rest undoes what an earlier test
// may have left in the shared dialog and globals.
void PrepareOperatorWindow() {
  platform::UseConsoleOperator();
  EnsureOperatorDialog();
  Require(mainDialog != 0, "the operator window");
  platform::SendDlgItemMessageA(mainDialog, IDC_LOG_LIST, platform::LB_RESETCONTENT, 0, 0);
  platform::KillTimer(mainDialog, NEW_MAIL_TIMER);
  newMailFlag = 0;
  platform::SetPropA(mainDialog, ICON_PROPERTY,
                     platform::LoadIconA(programInstance, IDI_MAILBOX_CLOSED));
  char title[TITLE_READ_SIZE];
  LoadText(TEXT_TITLE, title, TITLE_READ_SIZE);
  platform::SetWindowTextA(mainDialog, title);
  logThreshold = 0;
}

std::string WindowTitle() {
  char title[TITLE_READ_SIZE] = {};
  platform::GetWindowTextA(mainDialog, title, TITLE_READ_SIZE);
  return title;
}

// The listener is ready before the client connects, so the kernel completes the connection from
// the backlog. One thread can therefore connect first and accept afterwards without blocking.
ClientLink::ClientLink() {
  platform::WSADATA data;
  Require(platform::WSAStartup(0x0101, &data) == 0, "WSAStartup");
  const int port = FreePort();
  listener_ = platform::socket(platform::AF_INET, platform::SOCK_STREAM, 0);
  platform::sockaddr_in address;
  address.sin_family = platform::AF_INET;
  address.sin_port = platform::htons(static_cast<platform::WORD>(port));
  address.sin_addr.s_addr = platform::htonl(LOOPBACK);
  Require(platform::bind(listener_, reinterpret_cast<const platform::sockaddr*>(&address),
                         sizeof address) == 0,
          "bind");
  Require(platform::listen(listener_, 5) == 0, "listen");
  client_ = ConnectLoopback(port);
  Require(client_ >= 0, "connect");

  platform::sockaddr_in peer;
  int peerLength = sizeof peer;
  const platform::SOCKET accepted =
      platform::accept(listener_, reinterpret_cast<platform::sockaddr*>(&peer), &peerLength);
  Require(accepted != platform::INVALID_SOCKET, "accept");
  connection_ = ConnectionCreate(accepted);
  Require(connection_ != nullptr, "ConnectionCreate");
  connection_->peerAddress = peer;
  std::snprintf(connection_->peerName, sizeof connection_->peerName, "%s", "127.0.0.1");
}

ClientLink::~ClientLink() {
  Close();
  CloseDescriptor(client_);
  platform::closesocket(listener_);
}

// A record that the server has already closed is not closed again, and the cleared pointer makes a
// repeated call harmless.
void ClientLink::Close() {
  if (connection_ != nullptr && !ConnectionIsClosed(connection_)) ConnectionClose(connection_);
  connection_ = nullptr;
}

std::string ClientLink::TakeReplies() { return ReadAvailable(client_); }

std::string ClientLink::Replies(const std::string& expected) {
  return PumpAndRead(client_, expected);
}

// One fill may take only part of what was sent, so filling and pumping alternate until the byte
// count is reached. For 2500 bytes, fills of 1000, 1000 and 500 mean three passes.
bool ClientLink::Feed(const std::string& bytes) {
  WriteAll(client_, bytes);
  std::size_t pumped = 0;
  while (pumped < bytes.size()) {
    if (connection_ == nullptr || ConnectionIsClosed(connection_)) return false;
    const int n = FillReceiveRing(connection_);
    if (n <= 0) return false;
    pumped += static_cast<std::size_t>(n);
    // InputPump may close the connection, as QUIT does. The extra reference keeps the record
    // readable for ConnectionIsClosed, so that question has to come before the release.
    ConnectionRetain(connection_);
    quitRequested = 0;
    InputPump(connection_);
    const bool closed = ConnectionIsClosed(connection_);
    ConnectionRelease(connection_);
    if (closed) {
      connection_ = nullptr;
      return false;
    }
  }
  return true;
}

// The envelope is written from the record, so its peerName, sender and recipient must be set
// before the call.
void MakeSpool(Connection* connection, const std::string& text) {
  const platform::HFILE spool = CreateSpool(connection->spoolName);
  Require(spool != platform::HFILE_ERROR, "CreateSpool");
  WriteEnvelopeHeader(connection, spool, connection->peerName, connection->sender,
                      connection->recipient);
  if (!text.empty())
    platform::_lwrite(spool, text.data(), static_cast<platform::UINT>(text.size()));
  Require(platform::_lclose(spool) == 0, "closing the spool");
}

}  // namespace testsupport
