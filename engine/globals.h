// Globals that more than one tier reads, one of each for the life of the
// process. They sit below every tier that reads them (engine, store, net,
// shell), so no tier has to include one above it.
//
// Owners (who writes them):
//   localHostName   the listener's start (net/listener)
//   programInstance, programCaption, mainDialog   start-up (shell/server)
//   mailPath, logThreshold   start-up's configuration; the operator window
//   mailboxFormat, syncMailbox   start-up's configuration ("Format", "Sync")
#pragma once

#include "platform/types.h"

// Sizes of the fixed buffers, each declared once.
constexpr int HOST_NAME_SIZE = 128;  // localHostName, peerName
constexpr int CAPTION_SIZE = 40;     // programCaption
constexpr int MAIL_PATH_SIZE = 144;  // mailPath: 143 characters and the NUL

extern char localHostName[HOST_NAME_SIZE];
extern platform::HINSTANCE programInstance;
extern char programCaption[CAPTION_SIZE];
extern platform::HWND mainDialog;  // none until created; not cleared on destroy
extern char mailPath[MAIL_PATH_SIZE];
extern int logThreshold;

// The mailbox's form: the record as the spool holds it, or mbox for Linux
// mail readers (store/mbox.h). Any other "Format" value reads as the first.
constexpr int MAILBOX_FORMAT_RECORD = 0;
constexpr int MAILBOX_FORMAT_MBOX = 1;
extern int mailboxFormat;
// 1: a delivery's data is on stable storage before its 250; 0: not waited for.
extern int syncMailbox;
