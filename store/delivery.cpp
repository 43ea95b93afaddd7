#include "store/delivery.h"

#include "engine/catalogue.h"
#include "engine/commands.h"
#include "engine/connection.h"
#include "engine/event_log.h"
#include "engine/globals.h"
#include "engine/reply.h"
#include "platform/files.h"
#include "platform/operator_ui.h"
#include "store/spool.h"

namespace {

constexpr platform::UINT VIEWER_STARTED = 32;  // WinExec: 32 or more means it started
constexpr int VIEWER_FORMAT_SIZE = 32;
constexpr int VIEWER_COMMAND_SIZE = VIEWER_FORMAT_SIZE + SPOOL_NAME_SIZE;

constexpr platform::UINT MAILBOX_OPEN = platform::OF_WRITE | platform::OF_SHARE_EXCLUSIVE;
constexpr platform::UINT MAILBOX_CREATE = platform::OF_CREATE | MAILBOX_OPEN;
constexpr platform::UINT SPOOL_OPEN = platform::OF_READ | platform::OF_SHARE_DENY_WRITE;

// Holds spool bytes only within one copy; the copy never dispatches.
char copyBuffer[COPY_BUFFER_SIZE];

// The reply (when there is a connection), then the alert; the alert may
// dispatch other events, so nothing of the record is read after it.
void Refuse(Connection* connection, int replyText, int alertText, const char* path) {
  if (connection != nullptr) SendReply(connection, REPLY_TRY_LATER, replyText);
  Alert(alertText, path);
}

// The mailbox opened for an exclusive append; created only when it does not
// exist, since creating an existing one anew would empty it.
platform::HFILE OpenMailbox(const char* path) {
  platform::OFSTRUCT info;
  const platform::HFILE mailbox = platform::OpenFile(path, &info, MAILBOX_OPEN);
  if (mailbox != platform::HFILE_ERROR || info.nErrCode != platform::FILE_ERROR_NOT_FOUND)
    return mailbox;
  return platform::OpenFile(path, &info, MAILBOX_CREATE);
}

// Copies the spool to the mailbox's end through copyBuffer; false when a read
// or a write failed or a write took fewer bytes than given. The layer buffers
// writes: the seek at the end writes them out and reports a failure then,
// while the mailbox is still locked, rather than at its close.
bool CopySpool(platform::HFILE spool, platform::HFILE mailbox) {
  for (;;) {
    const platform::UINT count = platform::_lread(spool, copyBuffer, COPY_BUFFER_SIZE);
    if (count == 0) return platform::_llseek(mailbox, 0, platform::FILE_CURRENT) != -1;
    if (count > static_cast<platform::UINT>(COPY_BUFFER_SIZE)) return false;  // -1
    if (platform::_lwrite(mailbox, copyBuffer, count) != count) return false;
  }
}

}  // namespace

int RefuseShortSpool(Connection* connection, const char* spoolName) {
  Refuse(connection, TEXT_SPOOL_REOPEN_FAILED, TEXT_FILE_ERROR, spoolName);
  return -1;
}

int DeliverSpool(Connection* connection, const char* mailPath, const char* spoolName) {
  if (connection != nullptr && connection->spoolWriteFailed != 0)
    return RefuseShortSpool(connection, spoolName);
  const bool keepForViewer = connection != nullptr && connection->mailCommand == CMD_SAML;

  // The message was accepted: its opens may use the descriptor reserve. The
  // stretch ends before any refusal, whose alert can dispatch other clients.
  platform::BeginReservedOpens();
  const platform::HFILE mailbox = OpenMailbox(mailPath);
  if (mailbox == platform::HFILE_ERROR) {
    platform::EndReservedOpens();
    Refuse(connection, TEXT_MAILBOX_OPEN_FAILED, TEXT_COULD_NOT_OPEN, mailPath);
    return -1;
  }
  platform::OFSTRUCT info;
  const platform::HFILE spool = platform::OpenFile(spoolName, &info, SPOOL_OPEN);
  if (spool == platform::HFILE_ERROR) {
    platform::EndReservedOpens();
    Refuse(connection, TEXT_SPOOL_REOPEN_FAILED, TEXT_COULD_NOT_OPEN, spoolName);
    platform::_lclose(mailbox);
    return -1;
  }
  const long mailboxSize = platform::_llseek(mailbox, 0, platform::FILE_END);
  const bool appended = mailboxSize != -1 && CopySpool(spool, mailbox);
  if (mailboxSize != -1 && !appended) {
    // Cut back while the lock is still held: no reader ever sees half a record.
    platform::TruncateFile(mailbox, mailboxSize);
  }
  if (!appended) {
    platform::EndReservedOpens();
    Refuse(connection, TEXT_MAILBOX_SEEK_FAILED, TEXT_FILE_ERROR, mailPath);
    platform::_lclose(mailbox);
    platform::_lclose(spool);
    return -1;
  }
  platform::_lclose(mailbox);
  platform::_lclose(spool);
  platform::EndReservedOpens();
  SignalNewMail(connection);
  if (!keepForViewer) DeleteSpool(spoolName);
  return 0;
}

int ShowMessage(Connection* connection, const char* spoolName) {
  const int command = connection->mailCommand;
  if (connection->spoolWriteFailed != 0) {
    // A SAML spool has had its refusal from DeliverSpool already.
    return command == CMD_SAML ? -1 : RefuseShortSpool(connection, spoolName);
  }
  platform::MessageBeep(platform::MB_ICONEXCLAMATION);
  char format[VIEWER_FORMAT_SIZE];
  char commandLine[VIEWER_COMMAND_SIZE];
  LoadText(TEXT_VIEWER_COMMAND, format, VIEWER_FORMAT_SIZE);
  ExpandText(commandLine, VIEWER_COMMAND_SIZE, format, spoolName);
  int result = 0;
  // The viewer reads the accepted message: its open may use the reserve.
  platform::BeginReservedOpens();
  const platform::UINT started = platform::WinExec(commandLine, platform::SW_SHOW);
  platform::EndReservedOpens();
  if (started < VIEWER_STARTED && command == CMD_SEND)
    result = DeliverSpool(connection, mailPath, spoolName);
  if (command == CMD_SEND || command == CMD_SAML) DeleteSpool(spoolName);
  return result;
}
