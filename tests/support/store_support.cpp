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

namespace store_test {

namespace {

constexpr int LOG_READ_SIZE = 1024;
constexpr int TITLE_READ_SIZE = 64;
constexpr char DIALOG_TEMPLATE[] = "DLGTAVRIN";
constexpr platform::DWORD LOOPBACK = 0x7F000001;

platform::LRESULT QuietDialogProc(platform::HWND, platform::UINT, platform::WPARAM,
                                  platform::LPARAM) {
  return 0;
}

void Require(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(what);
}

}  // namespace

void PrepareOperatorWindow() {
  platform::UseConsoleOperator();
  if (!platform::IsWindow(mainDialog)) {
    mainDialog =
        platform::CreateDialogParamA(programInstance, DIALOG_TEMPLATE, 0, QuietDialogProc, 0);
    Require(mainDialog != 0, "the operator window");
  }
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

std::vector<std::string> LogLines() {
  std::vector<std::string> lines;
  const auto count =
      platform::SendDlgItemMessageA(mainDialog, IDC_LOG_LIST, platform::LB_GETCOUNT, 0, 0);
  char line[LOG_READ_SIZE];
  for (platform::LRESULT i = 0; i < count; ++i) {
    line[0] = '\0';
    platform::SendDlgItemMessageA(mainDialog, IDC_LOG_LIST, platform::LB_GETTEXT,
                                  static_cast<platform::WPARAM>(i),
                                  reinterpret_cast<platform::LPARAM>(line));
    lines.emplace_back(line);
  }
  return lines;
}

bool LogHas(const std::string& line) {
  for (const std::string& logged : LogLines())
    if (logged.find(line) != std::string::npos) return true;
  return false;
}

std::string WindowTitle() {
  char title[TITLE_READ_SIZE] = {};
  platform::GetWindowTextA(mainDialog, title, TITLE_READ_SIZE);
  return title;
}

ClientLink::ClientLink() {
  platform::WSADATA data;
  Require(platform::WSAStartup(0x0101, &data) == 0, "WSAStartup");
  const int port = test_support::FreePort();
  listener_ = platform::socket(platform::AF_INET, platform::SOCK_STREAM, 0);
  platform::sockaddr_in address;
  address.sin_family = platform::AF_INET;
  address.sin_port = platform::htons(static_cast<platform::WORD>(port));
  address.sin_addr.s_addr = platform::htonl(LOOPBACK);
  Require(platform::bind(listener_, reinterpret_cast<const platform::sockaddr*>(&address),
                         sizeof address) == 0,
          "bind");
  Require(platform::listen(listener_, 5) == 0, "listen");
  client_ = test_support::ConnectTo(port);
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
  test_support::CloseDescriptor(client_);
  platform::closesocket(listener_);
}

void ClientLink::Close() {
  if (connection_ != nullptr && !ConnectionIsClosed(connection_)) ConnectionClose(connection_);
  connection_ = nullptr;
}

std::string ClientLink::TakeReplies() { return test_support::ReadAvailable(client_); }

std::string ClientLink::Replies(const std::string& expected) {
  return test_support::PumpAndRead(client_, expected);
}

bool ClientLink::Feed(const std::string& bytes) {
  test_support::SendAll(client_, bytes);
  std::size_t pumped = 0;
  while (pumped < bytes.size()) {
    if (connection_ == nullptr || ConnectionIsClosed(connection_)) return false;
    const int n = FillReceiveRing(connection_);
    if (n <= 0) return false;
    pumped += static_cast<std::size_t>(n);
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

void MakeSpool(Connection* connection, const std::string& text) {
  const platform::HFILE spool = CreateSpool(connection->spoolName);
  Require(spool != platform::HFILE_ERROR, "CreateSpool");
  WriteEnvelopeHeader(connection, spool, connection->peerName, connection->sender,
                      connection->recipient);
  if (!text.empty())
    platform::_lwrite(spool, text.data(), static_cast<platform::UINT>(text.size()));
  Require(platform::_lclose(spool) == 0, "closing the spool");
}

}  // namespace store_test
