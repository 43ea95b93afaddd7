// Test helpers of the mail store: a private working folder, the console
// operator window the store logs into, a client connection on loopback whose
// replies the test reads, and small file helpers. Readers that hold the
// mailbox are testsupport::LockHolder (lock_holder.h).
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"
#include "support/temp_dir.h"

struct Connection;

namespace store_test {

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
  testsupport::TempDir folder_;
  testsupport::ChangeDir enter_;
};

// The console operator's window as mainDialog (created once per process),
// with its log list emptied and the indicator put back to rest.
void PrepareOperatorWindow();
std::vector<std::string> LogLines();
// Whether some log line contains `text`.
bool LogHas(const std::string& text);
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

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::WriteFile;
long FileSize(const std::string& path);
// Names in the current folder that begin with "TAVRIN".
std::vector<std::string> SpoolFiles();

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

}  // namespace store_test
