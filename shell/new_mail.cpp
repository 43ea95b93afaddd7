// The new-mail indicator: Quiet (flag 0, icon 105, no timer), Raised (flag 1,
// icon 106, timer running, title unchanged) and Mail waiting (the same with
// the title "TAVRIN v1.61 - Mail!"). Only a delivery raises it; the timer's
// tick finds the mailbox gone, or empty, and returns it to rest: Linux mail
// readers empty the mailbox rather than remove it.
#include "engine/catalogue.h"
#include "engine/connection.h"
#include "engine/globals.h"
#include "platform/files.h"
#include "platform/operator_ui.h"
#include "platform/windowing.h"
#include "shell/dialogs.h"
#include "shell/operator_window.h"
#include "shell/server.h"
#include "store/delivery.h"

int newMailFlag;

namespace {

constexpr int TITLE_SIZE = 64;
// "Message from: %s  to: %s" with two addresses of PATH_TEXT_SIZE each.
constexpr int NOTICE_SIZE = 2 * PATH_TEXT_SIZE + 32;

// The picture drawn while the window is minimized. The handle is stored
// unchecked: an icon that cannot be loaded leaves none, and default painting.
void ShowIcon(int iconId) {
  const platform::HICON icon = platform::LoadIconA(programInstance, iconId);
  platform::SetPropA(mainDialog, ICON_PROPERTY, icon);
  platform::RedrawWindow(mainDialog, nullptr, 0, platform::RDW_INTERNALPAINT);
}

void SetTitle(int textId) {
  char title[TITLE_SIZE];
  LoadText(textId, title, TITLE_SIZE);
  platform::SetWindowTextA(mainDialog, title);
}

// Whether mail waits: the mailbox can be opened as OF_EXIST would (a file a
// reader holds exclusively counts as absent) and holds at least one byte.
bool MailWaits(const char* path) {
  platform::OFSTRUCT info;
  const platform::HFILE mailbox =
      platform::OpenFile(path, &info, platform::OF_READ | platform::OF_SHARE_DENY_WRITE);
  if (mailbox == platform::HFILE_ERROR) return false;
  const long size = platform::_llseek(mailbox, 0, platform::FILE_END);
  platform::_lclose(mailbox);
  return size > 0;
}

// The log's "Message from" line of the delivered message, for the desktop's
// notification; empty when the connection is not known.
void TellDesktop(const Connection* connection) {
  char line[NOTICE_SIZE];
  line[0] = '\0';
  if (connection != nullptr) {
    char format[NOTICE_SIZE];
    LoadText(TEXT_MESSAGE_FROM, format, NOTICE_SIZE);
    ExpandText(line, NOTICE_SIZE, format, connection->sender, connection->recipient);
  }
  platform::NotifyNewMail(mainDialog, line, notifySetting != 0 ? platform::TRUE : platform::FALSE);
}

}  // namespace

void SignalNewMail(const Connection* connection) {
  newMailFlag = 1;
  ShowIcon(IDI_MAILBOX_OPEN);
  platform::MessageBeep(platform::MB_ICONEXCLAMATION);
  platform::SetTimer(mainDialog, NEW_MAIL_TIMER, NEW_MAIL_PERIOD_MS, nullptr);
  TellDesktop(connection);
}

int CheckMailFile(const char* path) {
  // A group waiting for its commit holds the mailbox locked, which this look
  // would take for an absent mailbox: it is committed (and signalled) first.
  CommitDeliveryGroup();
  const bool present = MailWaits(path);
  if (present == (newMailFlag != 0)) return newMailFlag;
  newMailFlag = present ? 1 : 0;
  ShowIcon(present ? IDI_MAILBOX_OPEN : IDI_MAILBOX_CLOSED);
  return newMailFlag;
}

void NewMailTimerTick(platform::WPARAM timerId) {
  if (CheckMailFile(mailPath) != 0) {
    SetTitle(TEXT_TITLE_MAIL);
    return;
  }
  platform::KillTimer(mainDialog, timerId);
  SetTitle(TEXT_TITLE);
}
