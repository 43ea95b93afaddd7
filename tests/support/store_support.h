// Test helpers of the mail store: a private working folder, the operator
// dialog the store logs into, and a client connection on loopback whose
// replies the test reads. File helpers (FileSize, SpoolFiles ...) are
// temp_dir.h's, the log list is read through operator_log.h; readers that
// hold the mailbox are LockHolder (lock_holder.h).
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"
#include "support/operator_log.h"
#include "support/temp_dir.h"

struct Connection;

namespace testsupport {

// A fresh temporary folder made the current directory for the test's
// length; the previous directory comes back and the folder is removed at the
// end.
class WorkingFolder {
 public:
  WorkingFolder();
  ~WorkingFolder();
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  const std::string& path() const { return folder_.path(); }
  // No new file can be made in the folder any more (owner's rights only).
  void MakeUnwritable();
  void MakeWritable();
  // The folder removed while it is the current directory (nothing can be made
  // in it, whoever runs the test), and made again and entered.
  void Vanish();
  void Reappear();

 private:
  TempDir folder_;
  ChangeDir enter_;
};

// The quiet operator dialog of operator_log.h as mainDialog, with its log
// list emptied and the indicator put back to rest.
void PrepareOperatorWindow();
std::string WindowTitle();
// Rights checks do not hold for the superuser.
bool RunningAsRoot();

// A Connection on an accepted loopback socket, with a plain client socket at
// the other end. The record is made by ConnectionCreate and closed at the end.
class ClientLink {
 public:
  ClientLink();
  ~ClientLink();
  ClientLink(const ClientLink&) = delete;
  ClientLink& operator=(const ClientLink&) = delete;
  Connection* connection() const { return connection_; }
  // Everything that has arrived from the server and not yet been read,
  // without waiting (for checking that nothing was sent).
  std::string TakeReplies();
  // What arrives until `expected` is there (a reply that the kernel holds
  // back a moment, as Nagle's rule does, is waited for; a hang guard ends
  // the wait), for comparing with `expected`.
  std::string Replies(const std::string& expected);
  // Sends bytes from the client and lets the server pump them (as the socket
  // window's FD_READ does). False when the connection has gone.
  bool Feed(const std::string& bytes);
  // The server's side closed as when the peer goes (ConnectionClose).
  void Close();

 private:
  platform::SOCKET listener_ = 0;
  int client_ = -1;
  Connection* connection_ = nullptr;
};

// Makes a spool file the way DATA does and writes `text` behind its envelope
// lines; the spool is closed, its path left in the record's spoolName.
void MakeSpool(Connection* connection, const std::string& text);

// Standard output made unwritable for the object's life (the console viewer
// then cannot start).
class StandardOutputClosed {
 public:
  StandardOutputClosed();
  ~StandardOutputClosed();

 private:
  int saved_ = -1;
};

}  // namespace testsupport
