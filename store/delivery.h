// Delivery of a closed spool to the mailbox, and display of SEND and SAML
// messages.
//
// DeliverSpool(connection or none, mailPath, spoolName): appends the spool to
// the mailbox byte for byte under an exclusive lock, raises the new-mail
// indicator (SignalNewMail), deletes the spool (kept for a SAML connection,
// whose ShowMessage deletes it). 0, or -1 after its 503 reply (when there is
// a connection) and its alert; the spool then stays where it is. A copy that
// fails half way cuts the mailbox back to the size it had, so the mailbox
// never holds half a record. The mailbox stays locked while the alert is
// open, so a delivery for another connection meanwhile fails with 324.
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

struct Connection;

constexpr int COPY_BUFFER_SIZE = 2048;  // the one buffer every append goes through

int DeliverSpool(Connection* connection, const char* mailPath, const char* spoolName);
int ShowMessage(Connection* connection, const char* spoolName);
// The spool is kept undelivered; 451/323 to the connection (if any) and
// alert 608 naming the spool. Always -1.
int RefuseShortSpool(Connection* connection, const char* spoolName);

// Defined by the operator shell (shell/new_mail.cpp): raises the new-mail
// indicator and tells the desktop. Called after each append, once both files
// are closed, with the delivering connection (none on the close path).
void SignalNewMail(const Connection* connection);
