// For tests of the SMTP engine: one process-wide set-up (the quiet operator
// dialog of operator_log.h as mainDialog, whose log list the tests read back,
// every event logged, fixed host and peer names, a private temporary folder
// as the current directory for spool files, the mailbox in it), and a Peer:
// a Connection record on one end of a socketpair, the test holding the other.
// Spool files left are SpoolFiles() of temp_dir.h.
//
// Peer::Feed writes bytes at the test's end and then does what the socket
// window does on each read notification, fill and pump, until every byte
// has reached the engine (or the record is gone, or is held back and so not
// read), so each Feed is one or more reads of exactly those bytes, never
// merged with the next Feed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"
#include "support/loopback.h"
#include "support/operator_log.h"
#include "support/temp_dir.h"

struct Connection;

namespace testsupport {

inline constexpr const char* kHostName = "tavrin.test";
inline constexpr const char* kPeerName = "client.example";

// The set-up above (made once), every event logged again, the log list
// cleared. A Peer makes the set-up too but changes neither.
void PrepareEngine();

// The mailbox's path and its bytes ("" when it does not exist); removing it.
const std::string& MailboxPath();
std::string MailboxBytes();
void RemoveMailbox();
// The message text of each record in the mailbox: what follows the envelope
// lines (up to the next record's leading CR LF "From ").
std::vector<std::string> MailboxMessages();
// The engine's folder (the current directory while an engine test runs).
const std::string& EngineFolder();

class Peer {
 public:
  // receiveBuffer > 0: SO_RCVBUF set on the engine's end before the record
  // is made.
  explicit Peer(int receiveBuffer = 0);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The record, or none once it has been closed and released.
  Connection* record() const;
  bool Gone() const { return record() == nullptr; }
  platform::SOCKET socket() const { return socket_; }
  int descriptor() const { return peer_; }

  void Feed(std::string_view bytes);
  // Feeds `bytes` as separate reads cut at each offset in `cuts` (ascending).
  void FeedCut(std::string_view bytes, const std::vector<std::size_t>& cuts);
  void FeedBytewise(std::string_view bytes);
  // Everything that has arrived at the test's end since the last call.
  std::string Replies();
  // Shuts the test's end for writing (the engine's next recv gives 0).
  void ShutdownWrite();

 private:
  platform::SOCKET socket_ = 0;
  int peer_ = -1;
};

}  // namespace testsupport
