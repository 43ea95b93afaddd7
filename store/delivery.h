// Delivery of a closed spool to the mailbox, and display of SEND and SAML
// messages.
//
// DeliverSpool(connection or none, mailPath, spoolName): appends the spool to
// the mailbox byte for byte under an exclusive lock, raises the new-mail
// indicator (SignalNewMail), deletes the spool (kept for a SAML connection,
// whose ShowMessage deletes it). 0, or -1 after its 503 reply (when there is
// a connection) and its alert. The alert can dispatch: see event_log.h.
// ShowMessage(connection, spoolName): beep, the viewer on "notepad %s"; a SEND
// whose viewer cannot start is delivered instead; the spool is deleted.
#pragma once

struct Connection;

int DeliverSpool(Connection* connection, const char* mailPath, const char* spoolName);
int ShowMessage(Connection* connection, const char* spoolName);

// Defined by the operator shell (shell/new_mail.cpp): raises the new-mail
// indicator. Called after each append, once both files are closed.
void SignalNewMail();
