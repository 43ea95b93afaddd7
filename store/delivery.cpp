#include "store/delivery.h"

#include "engine/catalogue.h"
#include "engine/commands.h"
#include "engine/connection.h"
#include "engine/event_log.h"
#include "engine/globals.h"
#include "engine/reply.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/operator_ui.h"
#include "platform/text.h"
#include "platform/windowing.h"
#include "store/mbox.h"
#include "store/spool.h"

namespace {

constexpr platform::UINT VIEWER_STARTED = 32;  // WinExec: 32 or more means it started
constexpr int VIEWER_FORMAT_SIZE = 32;
constexpr int VIEWER_COMMAND_SIZE = VIEWER_FORMAT_SIZE + SPOOL_NAME_SIZE;

constexpr platform::UINT MAILBOX_OPEN = platform::OF_WRITE | platform::OF_SHARE_EXCLUSIVE;
// The mbox form reads the mailbox's last bytes before it appends.
constexpr platform::UINT MAILBOX_OPEN_MBOX = platform::OF_READWRITE | platform::OF_SHARE_EXCLUSIVE;
constexpr platform::UINT SPOOL_OPEN = platform::OF_READ | platform::OF_SHARE_DENY_WRITE;
// Opens of a mailbox that a reader keeps replacing before delivery gives up.
constexpr int MAILBOX_OPEN_ATTEMPTS = 3;
constexpr int MAILBOX_TAIL = 2;  // the bytes that show whether the last record ended
constexpr char SEPARATORS[] = "\n\n";
constexpr int MBOX_BUFFER_SIZE = MboxChunkLimit(COPY_BUFFER_SIZE);
static_assert(MBOX_BUFFER_SIZE >= MBOX_FINISH_MAX && MBOX_BUFFER_SIZE >= MBOX_FROM_LINE_SIZE,
              "every piece of a record fits the converted buffer");

// Holds spool bytes only within one copy; the copy never dispatches.
char copyBuffer[COPY_BUFFER_SIZE];
// The same bytes in the mbox form (Format=1), written with one call a read.
char mboxBuffer[MBOX_BUFFER_SIZE];

// The mailbox while one delivery holds it: its handle, whether the dotlock
// was taken (then it is removed after the close), and whether this delivery
// made the file (then Sync=1 syncs its folder too).
struct Mailbox {
  platform::HFILE file = platform::HFILE_ERROR;
  int dotlock = platform::DOTLOCK_NONE;
  bool created = false;
};

// The reply (when there is a connection), then the alert; the alert may
// dispatch other events, so nothing of the record is read after it.
void Refuse(Connection* connection, int replyText, int alertText, const char* path) {
  if (connection != nullptr) SendReply(connection, REPLY_TRY_LATER, replyText);
  Alert(alertText, path);
}

// The mailbox opened for an exclusive append; created only when it does not
// exist, since creating an existing one anew would empty it.
platform::HFILE OpenOrCreate(const char* path, bool* created) {
  const platform::UINT mode =
      mailboxFormat == MAILBOX_FORMAT_MBOX ? MAILBOX_OPEN_MBOX : MAILBOX_OPEN;
  platform::OFSTRUCT info;
  *created = false;
  const platform::HFILE mailbox = platform::OpenFile(path, &info, mode);
  if (mailbox != platform::HFILE_ERROR || info.nErrCode != platform::FILE_ERROR_NOT_FOUND)
    return mailbox;
  *created = true;
  return platform::OpenFile(path, &info, platform::OF_CREATE | mode);
}

// Opens and locks the file the path names once it is locked: a reader that
// renamed a new file in between would otherwise get our append on the file
// it threw away.
bool OpenMailbox(const char* path, Mailbox* mailbox) {
  for (int attempt = 0; attempt < MAILBOX_OPEN_ATTEMPTS; ++attempt) {
    mailbox->file = OpenOrCreate(path, &mailbox->created);
    if (mailbox->file == platform::HFILE_ERROR) return false;
    if (platform::IsFileAtPath(mailbox->file, path)) return true;
    platform::_lclose(mailbox->file);
    mailbox->file = platform::HFILE_ERROR;
  }
  return false;
}

// The close, then the dotlock's removal: on every path that opened it.
void CloseMailbox(Mailbox* mailbox, const char* path) {
  if (mailbox->file != platform::HFILE_ERROR) platform::_lclose(mailbox->file);
  mailbox->file = platform::HFILE_ERROR;
  if (mailbox->dotlock == platform::DOTLOCK_TAKEN) platform::RemoveDotLock(path);
  mailbox->dotlock = platform::DOTLOCK_NONE;
}

bool WriteAll(platform::HFILE file, const char* bytes, int count) {
  const auto length = static_cast<platform::UINT>(count);
  return count == 0 || platform::_lwrite(file, bytes, length) == length;
}

// Copies the spool to the mailbox's end through copyBuffer, byte for byte;
// false when a read or a write failed or a write took fewer bytes than given.
bool CopyRecord(platform::HFILE spool, platform::HFILE mailbox) {
  for (;;) {
    const platform::UINT count = platform::_lread(spool, copyBuffer, COPY_BUFFER_SIZE);
    if (count == 0) return true;
    if (count > static_cast<platform::UINT>(COPY_BUFFER_SIZE)) return false;  // -1
    if (platform::_lwrite(mailbox, copyBuffer, count) != count) return false;
  }
}

// The same copy in the mbox form: the separators the mailbox's last record
// lacks, the From_ line, the converted spool and the empty line that ends
// the record. The file position stays at the end throughout.
bool CopyMboxRecord(platform::HFILE spool, platform::HFILE mailbox, long mailboxSize,
                    const MessageOrigin& origin) {
  char tail[MAILBOX_TAIL];
  int tailLength = 0;
  if (mailboxSize > 0) {
    tailLength = mailboxSize < MAILBOX_TAIL ? static_cast<int>(mailboxSize) : MAILBOX_TAIL;
    if (platform::_llseek(mailbox, mailboxSize - tailLength, platform::FILE_BEGIN) == -1 ||
        platform::_lread(mailbox, tail, static_cast<platform::UINT>(tailLength)) !=
            static_cast<platform::UINT>(tailLength)) {
      return false;
    }
  }
  if (!WriteAll(mailbox, SEPARATORS, MissingSeparators(tail, tailLength))) return false;
  if (!WriteAll(mailbox, mboxBuffer, ComposeFromLine(mboxBuffer, origin.sender, origin.accepted)))
    return false;
  MboxCopy copy;
  BeginMboxCopy(&copy);
  for (;;) {
    const platform::UINT count = platform::_lread(spool, copyBuffer, COPY_BUFFER_SIZE);
    if (count == 0) break;
    if (count > static_cast<platform::UINT>(COPY_BUFFER_SIZE)) return false;  // -1
    const int converted = ConvertMboxChunk(&copy, copyBuffer, static_cast<int>(count), mboxBuffer);
    if (!WriteAll(mailbox, mboxBuffer, converted)) return false;
  }
  return WriteAll(mailbox, mboxBuffer, FinishMboxCopy(&copy, mboxBuffer));
}

// The copy in the configured form, the file position at the mailbox's end
// (mailboxSize) throughout.
bool CopyInForm(platform::HFILE spool, platform::HFILE mailbox, long mailboxSize,
                const MessageOrigin& origin) {
  return mailboxFormat == MAILBOX_FORMAT_MBOX ? CopyMboxRecord(spool, mailbox, mailboxSize, origin)
                                              : CopyRecord(spool, mailbox);
}

// The mailbox's data on stable storage, with the folder of a mailbox that
// was made for it: what a Sync=1 250 vouches for.
bool SyncMailbox(const Mailbox& mailbox, const char* mailPath) {
  return platform::SyncFile(mailbox.file) != platform::FALSE &&
         (!mailbox.created || platform::SyncFolderOf(mailPath) != platform::FALSE);
}

// The append in the configured form, then what makes it count: the layer
// buffers writes, so they are written out here (and with Sync=1 put on
// stable storage, with the folder of a mailbox this delivery made), while
// the mailbox is still locked and can be cut back, rather than at its close.
bool Append(platform::HFILE spool, const Mailbox& mailbox, const char* mailPath, long mailboxSize,
            const MessageOrigin& origin) {
  if (!CopyInForm(spool, mailbox.file, mailboxSize, origin)) return false;
  if (syncMailbox == 0) return platform::FlushFile(mailbox.file) != platform::FALSE;
  return SyncMailbox(mailbox, mailPath);
}

// The dotlock, then the mailbox opened and locked; false when either is
// taken by someone else or the mailbox cannot be opened, and then the caller
// lets go of what was taken (CloseMailbox).
bool TakeMailbox(const char* mailPath, Mailbox* mailbox) {
  mailbox->dotlock = platform::CreateDotLock(mailPath);
  return mailbox->dotlock != platform::DOTLOCK_BUSY && OpenMailbox(mailPath, mailbox);
}

// The group of the deliveries that end in one turn (see delivery.h): the
// mailbox held from the first member's append to the commit, the size it had
// before the group's first record, and each member's connection (retained
// and held for HOLD_SYNC) and spool, in the order the messages ended.
struct GroupMember {
  Connection* connection;
  char spoolName[SPOOL_NAME_SIZE];
};

struct DeliveryGroup {
  bool open = false;  // the mailbox is held
  // A record that failed could not be cut back: nothing of the group can be
  // vouched for, and all of it is taken back at the commit.
  bool failed = false;
  Mailbox mailbox;
  char path[MAIL_PATH_SIZE] = {};
  long startSize = 0;
  int count = 0;
  GroupMember members[DELIVERY_GROUP_LIMIT] = {};
};

DeliveryGroup group;

// Opens the group on mailPath, inside the delivery's stretch of reserved
// opens: the locks and the size before its first record. False, with the
// stretch ended and nothing held, when the mailbox cannot be had now.
bool OpenGroup(const char* mailPath) {
  Mailbox mailbox;
  const long size =
      TakeMailbox(mailPath, &mailbox) ? platform::_llseek(mailbox.file, 0, platform::FILE_END) : -1;
  if (size == -1) {
    platform::EndReservedOpens();
    CloseMailbox(&mailbox, mailPath);
    return false;
  }
  group.open = true;
  group.failed = false;
  group.mailbox = mailbox;
  platform::CopyText(group.path, MAIL_PATH_SIZE, mailPath);
  group.startSize = size;
  group.count = 0;
  return true;
}

// Each member's answer in order: with the new-mail signal and the spool's
// deletion for each delivered one, or the 451.
void AnswerMembers(DeliveryGroup* held, bool delivered) {
  for (int i = 0; i < held->count; ++i) {
    GroupMember& member = held->members[i];
    if (delivered) {
      SignalNewMail(member.connection);
      DeleteSpool(member.spoolName);
      SendReply(member.connection, 250, TEXT_OK);
    } else {
      SendReply(member.connection, REPLY_TRY_LATER, TEXT_MAILBOX_SEEK_FAILED);
    }
  }
}

// The holds and retains let go, which pumps what the members sent meanwhile.
void ReleaseMembers(DeliveryGroup* held) {
  for (int i = 0; i < held->count; ++i) {
    ReleaseHold(held->members[i].connection, HOLD_SYNC);
    ConnectionRelease(held->members[i].connection);
  }
}

// The group taken out of the shared state before anything can dispatch, so
// that a group that forms meanwhile is a new one.
DeliveryGroup TakeGroup() {
  DeliveryGroup taken = group;
  group = DeliveryGroup{};
  return taken;
}

// One commit of the group that is open: with Sync=1 the sync (none for a
// group whose every record failed), or the cut back to before the group;
// the unlock; then the members' answers, with one alert for a failed group;
// last the members let go.
void CommitOnce() {
  DeliveryGroup taken = TakeGroup();
  const bool kept = !taken.failed && (taken.count == 0 || syncMailbox == 0 ||
                                      SyncMailbox(taken.mailbox, taken.path));
  if (!kept) platform::TruncateFile(taken.mailbox.file, taken.startSize);
  CloseMailbox(&taken.mailbox, taken.path);
  AnswerMembers(&taken, kept);
  if (!kept && taken.count > 0) Alert(TEXT_FILE_ERROR, taken.path);
  ReleaseMembers(&taken);
}

// A refusal of a message inside the group. With Sync=0 as a lone delivery's:
// the members before it are answered (their records are whole and need no
// sync), then the refusal and its alert while the mailbox is still locked,
// then the unlock. With Sync=1 the group is committed first, so that nothing
// waits for a sync behind the alert's box.
void RefuseInGroup(Connection* connection, int replyText, int alertText, const char* path) {
  if (syncMailbox != 0 || group.failed) {
    CommitDeliveryGroup();
    Refuse(connection, replyText, alertText, path);
    return;
  }
  DeliveryGroup taken = TakeGroup();
  AnswerMembers(&taken, true);
  Refuse(connection, replyText, alertText, path);
  CloseMailbox(&taken.mailbox, taken.path);
  ReleaseMembers(&taken);
}

}  // namespace

MessageOrigin OriginOf(const Connection* connection) {
  if (connection == nullptr) return MessageOrigin{"", platform::time(nullptr)};
  return MessageOrigin{connection->sender, connection->messageTime};
}

int RefuseShortSpool(Connection* connection, const char* spoolName) {
  Refuse(connection, TEXT_SPOOL_REOPEN_FAILED, TEXT_FILE_ERROR, spoolName);
  return -1;
}

int DeliverSpool(Connection* connection, const char* mailPath, const char* spoolName) {
  return DeliverSpool(connection, mailPath, spoolName, OriginOf(connection));
}

int DeliverSpool(Connection* connection, const char* mailPath, const char* spoolName,
                 MessageOrigin origin) {
  // Whatever this delivery does, it comes after the deliveries that wait.
  CommitDeliveryGroup();
  if (connection != nullptr && connection->spoolWriteFailed != 0)
    return RefuseShortSpool(connection, spoolName);
  const bool keepForViewer = connection != nullptr && connection->mailCommand == CMD_SAML;

  // The message was accepted: its opens (the dotlock's, the mailbox's, the
  // spool's) may use the descriptor reserve. The stretch ends before any
  // refusal, whose alert can dispatch other clients.
  platform::BeginReservedOpens();
  Mailbox mailbox;
  if (!TakeMailbox(mailPath, &mailbox)) {
    platform::EndReservedOpens();
    // Nothing is held open, so nothing stays locked while the alert is open.
    CloseMailbox(&mailbox, mailPath);
    Refuse(connection, TEXT_MAILBOX_OPEN_FAILED, TEXT_COULD_NOT_OPEN, mailPath);
    return -1;
  }
  platform::OFSTRUCT info;
  const platform::HFILE spool = platform::OpenFile(spoolName, &info, SPOOL_OPEN);
  if (spool == platform::HFILE_ERROR) {
    platform::EndReservedOpens();
    Refuse(connection, TEXT_SPOOL_REOPEN_FAILED, TEXT_COULD_NOT_OPEN, spoolName);
    CloseMailbox(&mailbox, mailPath);
    return -1;
  }
  const long mailboxSize = platform::_llseek(mailbox.file, 0, platform::FILE_END);
  const bool appended = mailboxSize != -1 && Append(spool, mailbox, mailPath, mailboxSize, origin);
  if (mailboxSize != -1 && !appended) {
    // Cut back while the locks are still held: no reader ever sees half a
    // record, and the separators written for it go too.
    platform::TruncateFile(mailbox.file, mailboxSize);
  }
  if (!appended) {
    platform::EndReservedOpens();
    Refuse(connection, TEXT_MAILBOX_SEEK_FAILED, TEXT_FILE_ERROR, mailPath);
    CloseMailbox(&mailbox, mailPath);
    platform::_lclose(spool);
    return -1;
  }
  CloseMailbox(&mailbox, mailPath);
  platform::_lclose(spool);
  platform::EndReservedOpens();
  SignalNewMail(connection);
  if (!keepForViewer) DeleteSpool(spoolName);
  return 0;
}

int DeliverSpoolInGroup(Connection* connection, const char* mailPath, const char* spoolName) {
  // Only where the loop commits groups at the end of its turns: a group that
  // nothing commits would hold its clients and the mailbox for ever.
  const bool joins = platform::GetTurnEndHook() == &CommitDeliveryGroup && connection != nullptr &&
                     connection->closed == 0 &&
                     (connection->mailCommand == CMD_MAIL || connection->mailCommand == CMD_SOML);
  if (!joins) return DeliverSpool(connection, mailPath, spoolName);
  if (connection->spoolWriteFailed != 0) return RefuseShortSpool(connection, spoolName);
  // A full group, or one on another mailbox, is committed before this one.
  if (group.open &&
      (group.count == DELIVERY_GROUP_LIMIT || platform::lstrcmpA(group.path, mailPath) != 0)) {
    CommitDeliveryGroup();
  }
  const MessageOrigin origin = OriginOf(connection);
  platform::BeginReservedOpens();
  if (!group.open && !OpenGroup(mailPath)) {
    Refuse(connection, TEXT_MAILBOX_OPEN_FAILED, TEXT_COULD_NOT_OPEN, mailPath);
    return -1;
  }
  platform::OFSTRUCT info;
  const platform::HFILE spool = platform::OpenFile(spoolName, &info, SPOOL_OPEN);
  if (spool == platform::HFILE_ERROR) {
    platform::EndReservedOpens();
    RefuseInGroup(connection, TEXT_SPOOL_REOPEN_FAILED, TEXT_COULD_NOT_OPEN, spoolName);
    return -1;
  }
  // Each record is written out before the next begins, so that a failed one
  // is cut back to exactly where it began and takes nothing of the others.
  const platform::HFILE file = group.mailbox.file;
  const long recordStart = platform::_llseek(file, 0, platform::FILE_END);
  const bool copied = recordStart != -1 && CopyInForm(spool, file, recordStart, origin) &&
                      platform::FlushFile(file) != platform::FALSE;
  platform::_lclose(spool);
  platform::EndReservedOpens();
  if (!copied) {
    // The failing message alone is taken back and refused; the records
    // before it are committed as usual, unless the cut failed.
    if (recordStart == -1 || platform::TruncateFile(file, recordStart) == platform::FALSE)
      group.failed = true;
    RefuseInGroup(connection, TEXT_MAILBOX_SEEK_FAILED, TEXT_FILE_ERROR, mailPath);
    return -1;
  }
  GroupMember& member = group.members[group.count++];
  member.connection = connection;
  platform::CopyText(member.spoolName, SPOOL_NAME_SIZE, spoolName);
  ConnectionRetain(connection);
  HoldConnection(connection, HOLD_SYNC);
  return DELIVERY_WAITS;
}

void CommitDeliveryGroup() {
  while (group.open) CommitOnce();
}

bool MailboxLacksMboxForm(const char* mailPath) {
  if (mailboxFormat != MAILBOX_FORMAT_MBOX) return false;
  platform::OFSTRUCT info;
  const platform::HFILE mailbox = platform::OpenFile(mailPath, &info, platform::OF_READ);
  if (mailbox == platform::HFILE_ERROR) return false;
  char head[MBOX_FROM_WORD_LENGTH];
  const platform::UINT count = platform::_lread(mailbox, head, MBOX_FROM_WORD_LENGTH);
  platform::_lclose(mailbox);
  const int length =
      count > static_cast<platform::UINT>(MBOX_FROM_WORD_LENGTH) ? 0 : static_cast<int>(count);
  return length > 0 && !BeginsLikeMbox(head, length);
}

int ShowMessage(Connection* connection, const char* spoolName) {
  // The viewer may wait for the operator: nothing waits for a commit meanwhile.
  CommitDeliveryGroup();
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
