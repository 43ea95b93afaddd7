// Delivery of a closed spool to the mailbox, and display of SEND and SAML
// messages.
//
// DeliverSpool(connection or none, mailPath, spoolName, origin): appends the
// spool to the mailbox under its locks, raises the new-mail
// indicator (SignalNewMail), deletes the spool (kept for a SAML connection,
// whose ShowMessage deletes it). 0, or -1 after its 451 reply (when there is
// a connection) and its alert; the spool then stays where it is. A copy that
// fails half way cuts the mailbox back to the size it had, so the mailbox
// never holds half a record. The mailbox stays locked while the alert is
// open, so a delivery for another connection meanwhile fails with 324.
// The three-argument form takes the origin from the connection's record
// (OriginOf); ConnectionClose, which has no connection to answer, passes its
// record's origin itself.
//
// The record's form (mailboxFormat): MAILBOX_FORMAT_RECORD appends the spool
// byte for byte; MAILBOX_FORMAT_MBOX writes the mbox record of store/mbox.h,
// its From_ line made from the origin (sender and time of DATA), never read
// back from the spool, after the LFs that a mailbox's last record lacks (the
// cut-back of a failed copy takes those back too).
//
// Locks, in this order: the dotlock "<mailbox>.lock" (platform/files.h; held
// by anyone else it is a locked mailbox: 324, alert 607, spool kept; a
// folder that refuses lock files leaves the kernel locks alone), then the
// mailbox's kernel locks; once open and locked, the handle must still be the
// file the path names, else it is opened again (MAILBOX_OPEN_ATTEMPTS). The
// dotlock goes right after the mailbox's close, on every path, and stays
// while a failure's alert is open, as the kernel locks do.
// Descriptors held at once: the mailbox and the spool; a third for a moment
// while the dotlock is taken (before either is open) and, with Sync=1, while
// the folder of a mailbox this delivery made is synced.
//
// Sync (syncMailbox 1): the mailbox's data is synced (fdatasync) before it
// is closed, under its locks, and its folder too when this delivery made the
// file, so the caller's 250 follows stable storage. A failed sync is a failed
// copy: cut back, 451 with text 325, alert 608.
//
// The delivery group. DeliverSpoolInGroup(connection, mailPath, spoolName)
// is the pump's delivery of a message that ended: a MAIL or SOML message of a
// live connection joins the group when the loop commits groups at its turns'
// ends (the turn-end hook is CommitDeliveryGroup); every other message, and
// every message where no such hook is set (a caller that drives the pump
// without the loop), is DeliverSpool's. The group's
// first member takes the dotlock and the kernel locks and keeps the mailbox
// open; each member's record is appended and written out (not synced), its
// spool closed, and the connection is retained and held for HOLD_SYNC (it
// reads no further command); the result is DELIVERY_WAITS, and the caller
// sends nothing. CommitDeliveryGroup() then makes the group count, with
// Sync=1 by one fdatasync (and the folder's sync when the group made the
// mailbox), with Sync=0 by nothing more (each record is written out already),
// closes
// the mailbox and removes the dotlock, and answers the members in the order
// their messages ended: for each, SignalNewMail, the spool deleted and 250
// (text 314), then the holds released and the records let go, which pumps
// what each client sent meanwhile. A member closed meanwhile (a reset) gets
// nothing; its record was appended and stays. A failed sync cuts the mailbox
// back to its size before the group, answers every member 451 with text 325
// and raises one alert 608 after the unlock; the spools stay. A copy that
// fails inside the group cuts back only its own record (to where it began)
// and is refused (451/325, alert 608): with Sync=1 after the group before it
// was committed as usual; with Sync=0 as a lone delivery is, the members
// before it answered 250 first, then its refusal and alert while the mailbox
// is still locked, then the unlock. When that cut fails, the whole group is
// taken back as for a failed sync.
// A group whose mailbox cannot be opened or locked is no group: 324 and the
// alert as DeliverSpool's. At most DELIVERY_GROUP_LIMIT members: a full
// group, or one on another mailbox path, is committed before the next joins.
//
// So with 50 clients the messages of one turn share one dotlock, one open and
// one pair of kernel locks (and with Sync=1 one sync), where each paid its
// own; a mailbox reader waits at most one turn of the loop for the lock.
//
// The group is committed before anything that can open the mailbox or run a
// nested loop, so nothing waits for its commit behind a box: the shell's
// turn-end hook (platform/windowing.h) at the end of each turn of the loop,
// Alert (engine/event_log.h), DeliverSpool (SAML, a SEND whose viewer does
// not start, ConnectionClose's partial message), ShowMessage, the mail-path
// chooser, the new-mail indicator's look at the mailbox, shutdown and the
// loop's end. The spool files a group holds are closed; a short spool
// (below) never joins. CommitDeliveryGroup may dispatch (the members'
// pumps, the failure's alert) and does nothing when no group waits.
//
// ShowMessage(connection, spoolName): beep, the viewer on "notepad %s"; a SEND
// whose viewer cannot start is delivered instead; the spool is deleted.
//
// A short spool: spool.h, through which the envelope lines and the message
// text are written and the spool closed, sets the record's spoolWriteFailed
// when a write or the spool's close fails (a full disk).
// Such a spool is never delivered or shown as if whole: DeliverSpool and
// ShowMessage, given that connection, answer 451 with text 323 and alert 608
// with the spool's path through RefuseShortSpool, and leave the spool on
// disk. ConnectionClose, which delivers with no connection, calls
// RefuseShortSpool(none, spoolName) itself for such a spool instead of
// DeliverSpool. For SAML the pump's DeliverSpool gives the one reply, and the
// ShowMessage after it returns -1 quietly.
//
// Every alert can dispatch other events: see event_log.h. Callers retain the
// connection across these calls.
#pragma once

#include <ctime>

struct Connection;

// What the mbox From_ line of a message is made of: the connection's sender
// and the time of its DATA (messageTime), as its record holds them.
struct MessageOrigin {
  const char* sender;
  std::time_t accepted;
};
// For none: the null sender, now.
MessageOrigin OriginOf(const Connection* connection);

constexpr int COPY_BUFFER_SIZE = 2048;  // the one buffer every append goes through

int DeliverSpool(Connection* connection, const char* mailPath, const char* spoolName);
int DeliverSpool(Connection* connection, const char* mailPath, const char* spoolName,
                 MessageOrigin origin);

constexpr int DELIVERY_WAITS = 1;         // DeliverSpoolInGroup: the commit answers
constexpr int DELIVERY_GROUP_LIMIT = 64;  // members of one group
int DeliverSpoolInGroup(Connection* connection, const char* mailPath, const char* spoolName);
void CommitDeliveryGroup();
// Whether the mbox form is chosen and the mailbox holds something that does
// not begin with a From_ line (written with Format=0, or by another program):
// start-up warns then, and serves all the same.
bool MailboxLacksMboxForm(const char* mailPath);
int ShowMessage(Connection* connection, const char* spoolName);
// The spool is kept undelivered; 451/323 to the connection (if any) and
// alert 608 naming the spool. Always -1.
int RefuseShortSpool(Connection* connection, const char* spoolName);

// Defined by the operator shell (shell/new_mail.cpp): raises the new-mail
// indicator and tells the desktop. Called after each append, once both files
// are closed, with the delivering connection (none on the close path).
void SignalNewMail(const Connection* connection);
