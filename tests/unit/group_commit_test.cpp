// Sync=1's group commit through the pump: clients whose messages end in one
// turn of the loop share one fdatasync, each 250 leaves after it, a failed
// sync takes the whole group back, and nothing that can open a box or the
// mailbox runs while the group waits. The order of syncs, sends and the
// operator's boxes and viewer is read from the platform's recording hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/catalogue.h"
#include "engine/connection.h"
#include "engine/event_log.h"
#include "engine/globals.h"
#include "platform/files.h"
#include "platform/io_record.h"
#include "platform/operator_backend.h"
#include "platform/windowing.h"
#include "shell/dialogs.h"
#include "shell/operator_window.h"
#include "shell/server.h"
#include "store/delivery.h"
#include "support/console_forwarding.h"
#include "support/engine_peer.h"
#include "support/lock_holder.h"

namespace {

using testsupport::Peer;

const std::string kOk = "250 Ok\r\n";
const std::string kEnterMail = "354 Enter mail, terminate with '.' alone on a line\r\n";

// Whether the replies end with DATA's 354 (either text of it).
bool EndsWithGoAhead(const std::string& replies) {
  const std::size_t last = replies.rfind("\r\n", replies.size() >= 2 ? replies.size() - 3 : 0);
  const std::size_t start = last == std::string::npos ? 0 : last + 2;
  return replies.size() >= 2 && replies.compare(start, 4, "354 ") == 0;
}
const std::string kCopyFailed =
    "451 Error seeking to the end of the Mail file. Try to re-send later.\r\n";

// The dialogue up to the message text, for a sender command and a body type.
std::string Preamble(const std::string& command = "MAIL", bool raw = false) {
  return std::string(raw ? "EHLO client.example\r\n" : "HELO client.example\r\n") + command +
         " FROM:<a@x>" + (raw ? " BODY=8BITMIME" : "") + "\r\nRCPT TO:<b@y>\r\nDATA\r\n";
}

std::string Message(const std::string& body) { return body + "\r\n.\r\n"; }

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// What the operator and the system saw, in order: "sync" (an fdatasync),
// "folder" (a folder's fsync), "send N" (a send on the socket the test named
// N), "box" and "view" (the operator's box and viewer).
std::vector<std::string> seen;
std::vector<std::pair<platform::SOCKET, std::string>> socketNames;

void Record(platform::IoEvent event, platform::SOCKET socket) {
  switch (event) {
    case platform::IoEvent::kSyncData:
      seen.emplace_back("sync");
      return;
    case platform::IoEvent::kSyncFolder:
      seen.emplace_back("folder");
      return;
    case platform::IoEvent::kSend:
      for (const auto& [named, name] : socketNames) {
        if (named == socket) seen.push_back("send " + name);
      }
      return;
  }
}

// The console back end, but boxes and the viewer are marked in `seen` (the
// viewer starts); a box is shown, never made a log line.
class MarkingOperator final : public testsupport::ConsoleForwardingOperator {
 public:
  int ShowMessageBox(const char*, const char*, platform::UINT) override {
    seen.emplace_back(testsupport::FileExists(testsupport::MailboxPath() + ".lock") ? "box locked"
                                                                                    : "box");
    return platform::IDOK;
  }
  bool ChooseFile(platform::OPENFILENAMEA*) override {
    seen.emplace_back("chooser");
    return false;  // cancelled
  }
  platform::UINT ViewFile(const char*) override {
    seen.emplace_back("view");
    return 33;  // started
  }
};

class GroupCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::PrepareEngine();
    testsupport::RemoveMailbox();
    syncMailbox = 1;
    mailboxFormat = MAILBOX_FORMAT_RECORD;
    seen.clear();
    socketNames.clear();
    platform::SetIoRecorderForTest(Record);
    platform::SetTurnEndHook(CommitDeliveryGroup);
  }
  void TearDown() override {
    CommitDeliveryGroup();
    platform::SetIoRecorderForTest(nullptr);
    platform::SetTurnEndHook(nullptr);
    platform::SetSyncFailureForTest(platform::FALSE);
    platform::SetWriteLimitForTest(-1);
    syncMailbox = 0;
    mailboxFormat = MAILBOX_FORMAT_RECORD;
    testsupport::RemoveMailbox();
  }

  // A client named in the recording, its dialogue up to the message text
  // fed and its replies so far read.
  Peer& Client(const std::string& name, const std::string& command = "MAIL", bool raw = false) {
    clients_.push_back(std::make_unique<Peer>());
    Peer& peer = *clients_.back();
    socketNames.emplace_back(peer.socket(), name);
    peer.Feed(Preamble(command, raw));
    EXPECT_TRUE(EndsWithGoAhead(peer.Replies())) << name;
    return peer;
  }
  // What is recorded from here on.
  std::vector<std::string> SeenSince(std::size_t mark) const {
    return std::vector<std::string>(seen.begin() + static_cast<long>(mark), seen.end());
  }
  // The turn ends as the loop reaches the reactor again.
  static void EndTurn() { platform::DispatchPending(0); }

  // Ends b's message so that its copy into the mailbox fails midway: its text
  // is more than the files layer's buffer, so that its spool shows the
  // envelope's length and the bytes still to go to it; the disk then takes
  // those and 100 more, which the copy meets.
  static void FeedFailingCopy(Peer& b) {
    const std::string line = std::string(98, 'x') + "\r\n";
    std::string body;
    while (body.size() < 100 * 1024) body += line;
    b.Feed(body);
    const std::string written = testsupport::ReadFile(b.record()->spoolName);
    const std::size_t envelope = written.find(line);
    ASSERT_NE(envelope, std::string::npos);
    const long toGo = static_cast<long>(envelope + body.size() - written.size());
    platform::SetWriteLimitForTest(toGo + 100);
    b.Feed(".\r\n");
    platform::SetWriteLimitForTest(-1);
  }

 private:
  std::vector<std::unique_ptr<Peer>> clients_;
};

// Messages that end in one turn (in either body form, in either mailbox
// form) wait for the turn's end: then one fdatasync (and the new mailbox's
// folder), then every 250 in the order the messages ended.
struct TurnCase {
  const char* name;
  int format;
  bool raw;
};

class OneTurn : public GroupCommit, public ::testing::WithParamInterface<TurnCase> {};

TEST_P(OneTurn, SharesOneSyncAndAnswersAfterIt) {
  const TurnCase c = GetParam();
  mailboxFormat = c.format;
  Peer& a = Client("a", "MAIL", c.raw);
  Peer& b = Client("b", "SOML", !c.raw);
  Peer& d = Client("d", "MAIL", c.raw);
  const std::size_t mark = seen.size();
  a.Feed(Message("first"));
  d.Feed(Message("second"));
  b.Feed(Message("third"));
  EXPECT_EQ(SeenSince(mark), std::vector<std::string>{}) << "nothing synced or sent yet";
  for (Peer* peer : {&a, &b, &d}) {
    EXPECT_EQ(peer->Replies(), "");
    EXPECT_NE(peer->record()->holdReasons & HOLD_SYNC, 0);
  }
  EXPECT_TRUE(testsupport::FileExists(testsupport::MailboxPath() + ".lock"));

  EndTurn();
  EXPECT_EQ(SeenSince(mark),
            (std::vector<std::string>{"sync", "folder", "send a", "send d", "send b"}));
  for (Peer* peer : {&a, &b, &d}) {
    EXPECT_EQ(peer->Replies(), kOk);
    EXPECT_EQ(peer->record()->holdReasons, 0);
  }
  const std::string mailbox = testsupport::MailboxBytes();
  const std::size_t first = mailbox.find("first");
  const std::size_t second = mailbox.find("second");
  const std::size_t third = mailbox.find("third");
  EXPECT_TRUE(first < second && second < third && third != std::string::npos) << mailbox;
  EXPECT_EQ(Occurrences(mailbox, c.format == MAILBOX_FORMAT_MBOX ? "\nFrom " : "\r\nFrom "),
            c.format == MAILBOX_FORMAT_MBOX ? 2u : 3u);
  if (c.format == MAILBOX_FORMAT_MBOX) {
    EXPECT_EQ(mailbox.rfind("From ", 0), 0u) << "a new mbox begins with its first From_ line";
  }
  EXPECT_EQ(testsupport::SpoolFiles(), std::vector<std::string>{});
  EXPECT_FALSE(testsupport::FileExists(testsupport::MailboxPath() + ".lock"));

  // The next turn's message is a group of its own; the folder is not synced
  // again for a mailbox that was there.
  const std::size_t next = seen.size();
  a.Feed(Preamble("MAIL", c.raw) + Message("fourth"));
  EXPECT_TRUE(EndsWithGoAhead(a.Replies()));
  const std::size_t fed = seen.size();
  EXPECT_EQ(std::count(seen.begin() + static_cast<long>(next), seen.end(), "sync"), 0);
  EndTurn();
  EXPECT_EQ(SeenSince(fed), (std::vector<std::string>{"sync", "send a"}));
  EXPECT_EQ(a.Replies(), kOk);
}

INSTANTIATE_TEST_SUITE_P(Forms, OneTurn,
                         ::testing::Values(TurnCase{"record_text", MAILBOX_FORMAT_RECORD, false},
                                           TurnCase{"record_raw", MAILBOX_FORMAT_RECORD, true},
                                           TurnCase{"mbox_text", MAILBOX_FORMAT_MBOX, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A failed sync takes the whole group back: the mailbox as it was before the
// group's first record, every member 451 with text 325, one alert, every
// spool kept; the clients go on (and deliver once the disk does).
TEST_F(GroupCommit, FailedSyncCutsBackTheWholeGroup) {
  for (bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "existing mailbox" : "new mailbox");
    testsupport::RemoveMailbox();
    const std::string before = existing ? "\r\nFrom <old> earlier\r\nold\r\n" : "";
    if (existing) testsupport::WriteFile(testsupport::MailboxPath(), before);
    Peer& a = Client(existing ? "a" : "a2");
    Peer& b = Client(existing ? "b" : "b2");
    a.Feed(Message("first"));
    b.Feed(Message("second"));
    const int logMark = testsupport::LogCount();
    platform::SetSyncFailureForTest(platform::TRUE);
    EndTurn();
    platform::SetSyncFailureForTest(platform::FALSE);
    EXPECT_EQ(testsupport::MailboxBytes(), before);
    EXPECT_EQ(a.Replies(), kCopyFailed);
    EXPECT_EQ(b.Replies(), kCopyFailed);
    const std::vector<std::string> lines = testsupport::LogLinesSince(logMark);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                              return line.find("File error on") != std::string::npos;
                            }),
              1);
    EXPECT_EQ(testsupport::SpoolFiles().size(), 2u);
    EXPECT_FALSE(testsupport::FileExists(testsupport::MailboxPath() + ".lock"));

    a.Feed(Preamble() + Message("again"));
    EndTurn();
    EXPECT_TRUE(EndsWith(a.Replies(), kEnterMail + kOk));
    EXPECT_EQ(testsupport::MailboxBytes().rfind(before, 0), 0u);
    EXPECT_TRUE(EndsWith(testsupport::MailboxBytes(), "\r\nagain\r\n"));
    // The kept spools are the operator's; the next round counts its own.
    for (const std::string& spool : testsupport::SpoolFiles())
      std::remove((testsupport::EngineFolder() + "/" + spool).c_str());
  }
}

// A copy that fails inside the group takes back its own record alone, and
// its refusal comes after the members before it are answered: with Sync=1
// after their sync and the unlock; with Sync=0 as a lone delivery's, its 451
// and its alert while the mailbox is still locked, the lock gone after the
// box.
struct FailedCopyCase {
  int sync;
  std::vector<std::string> expected;
};

class FailedCopyInGroup : public GroupCommit,
                          public ::testing::WithParamInterface<FailedCopyCase> {};

TEST_P(FailedCopyInGroup, RefusesThatMessageAlone) {
  const FailedCopyCase& c = GetParam();
  syncMailbox = c.sync;
  static MarkingOperator backend;
  platform::RegisterWindowOperator(
      [](int*, char**) -> platform::OperatorBackend* { return &backend; });
  ASSERT_TRUE(platform::UseWindowOperator(nullptr, nullptr));
  const std::string before = "\r\nFrom <old> earlier\r\nold\r\n";
  testsupport::WriteFile(testsupport::MailboxPath(), before);
  Peer& a = Client("a");
  Peer& b = Client("b");
  a.Feed(Message("first"));
  const std::string afterFirst = testsupport::MailboxBytes();
  const std::size_t mark = seen.size();
  FeedFailingCopy(b);
  EXPECT_EQ(SeenSince(mark), c.expected);
  EXPECT_EQ(a.Replies(), kOk);
  EXPECT_EQ(b.Replies(), kCopyFailed);
  EXPECT_EQ(testsupport::MailboxBytes(), afterFirst);
  EXPECT_EQ(testsupport::MailboxMessages(), std::vector<std::string>{"first\r\n"});
  EXPECT_FALSE(testsupport::FileExists(testsupport::MailboxPath() + ".lock"));
  EXPECT_EQ(testsupport::SpoolFiles().size(), 1u) << "the refused message's spool stays";
  EXPECT_EQ(b.record()->holdReasons, 0);
}

INSTANTIATE_TEST_SUITE_P(Syncs, FailedCopyInGroup,
                         ::testing::Values(FailedCopyCase{1, {"sync", "send a", "send b", "box"}},
                                           FailedCopyCase{0, {"send a", "send b", "box locked"}}),
                         [](const ::testing::TestParamInfo<FailedCopyCase>& info) {
                           return "Sync" + std::to_string(info.param.sync);
                         });

// Whatever can open a box or the mailbox, or run a nested loop, commits the
// waiting group first: its sync and its 250 come before.
struct BeforeCase {
  const char* name;
  // Runs in the turn in which "a" waits; the second client is "b".
  std::function<void(Peer& b)> act;
  std::vector<std::string> expected;
};

class CommittedBefore : public GroupCommit, public ::testing::WithParamInterface<BeforeCase> {};

TEST_P(CommittedBefore, TheWaitingGroupIsAnsweredFirst) {
  const BeforeCase& c = GetParam();
  static MarkingOperator backend;
  platform::RegisterWindowOperator(
      [](int*, char**) -> platform::OperatorBackend* { return &backend; });
  ASSERT_TRUE(platform::UseWindowOperator(nullptr, nullptr));
  Peer& a = Client("a");
  Peer& b =
      Client("b", c.name == std::string("SAML") || c.name == std::string("SEND") ? c.name : "MAIL");
  a.Feed(Message("waiting"));
  const std::size_t mark = seen.size();
  c.act(b);
  EXPECT_EQ(SeenSince(mark), c.expected);
  EXPECT_EQ(a.Replies(), kOk);
  EXPECT_EQ(testsupport::MailboxMessages().front(), "waiting\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Openers, CommittedBefore,
    ::testing::Values(BeforeCase{"SAML",
                                 [](Peer& b) { b.Feed(Message("shown")); },
                                 {"sync", "folder", "send a", "sync", "view", "send b"}},
                      BeforeCase{"SEND",
                                 [](Peer& b) { b.Feed(Message("shown")); },
                                 {"sync", "folder", "send a", "view", "send b"}},
                      BeforeCase{"alert",
                                 [](Peer&) { Alert(TEXT_FILE_ERROR, "elsewhere"); },
                                 {"sync", "folder", "send a", "box"}},
                      // The operator's Mail Path... button.
                      BeforeCase{"chooser",
                                 [](Peer&) {
                                   pathChooser.lpstrFile = mailPath;
                                   pathChooser.nMaxFile = MAIL_PATH_SIZE;
                                   MainDialogProc(mainDialog, platform::WM_COMMAND,
                                                  IDC_MAIL_PATH_BUTTON, 0);
                                 },
                                 {"sync", "folder", "send a", "chooser"}},
                      // The new-mail indicator's look at the mailbox, which the
                      // group holds locked.
                      BeforeCase{"indicator",
                                 [](Peer&) {
                                   NewMailTimerTick(NEW_MAIL_TIMER);
                                   seen.push_back(newMailFlag != 0 ? "raised" : "at rest");
                                 },
                                 {"sync", "folder", "send a", "raised"}},
                      // A delivery without a connection: the client left mid-message.
                      BeforeCase{"close",
                                 [](Peer& b) {
                                   b.Feed("partial\r\n");
                                   ConnectionClose(b.record());
                                 },
                                 {"sync", "folder", "send a", "sync"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A mailbox a reader holds makes no group: each message is refused at once
// (451, text 324), its client not held and its spool kept; once the reader
// lets go the next message joins a group again.
TEST_F(GroupCommit, LockedMailboxMakesNoGroup) {
  const std::string openFailed = "451 Error opening Mail file. Try to re-send later.\r\n";
  testsupport::WriteFile(testsupport::MailboxPath(), "");
  Peer& a = Client("a");
  Peer& b = Client("b");
  auto reader = std::make_unique<testsupport::LockHolder>(testsupport::MailboxPath(),
                                                          testsupport::LockKind::FlockEx);
  ASSERT_TRUE(reader->held());
  const std::size_t mark = seen.size();
  a.Feed(Message("first"));
  b.Feed(Message("second"));
  EXPECT_EQ(SeenSince(mark), (std::vector<std::string>{"send a", "send b"}));
  EXPECT_EQ(a.Replies(), openFailed);
  EXPECT_EQ(b.Replies(), openFailed);
  EXPECT_EQ(a.record()->holdReasons, 0);
  EXPECT_FALSE(testsupport::FileExists(testsupport::MailboxPath() + ".lock"));
  EXPECT_EQ(testsupport::SpoolFiles().size(), 2u);
  EndTurn();
  EXPECT_EQ(SeenSince(mark).size(), 2u) << "nothing waited for the turn's end";

  reader.reset();
  a.Feed(Preamble() + Message("again"));
  EndTurn();
  EXPECT_TRUE(EndsWith(a.Replies(), kOk));
  EXPECT_EQ(testsupport::MailboxMessages(), std::vector<std::string>{"again\r\n"});
}

// A member whose client resets while it waits gets nothing; its record was
// appended and is committed with the others, who get their 250.
TEST_F(GroupCommit, MemberClosedWhileWaitingIsSentNothing) {
  Peer& a = Client("a");
  Peer& b = Client("b");
  Peer& d = Client("d");
  a.Feed(Message("first"));
  b.Feed(Message("second"));
  d.Feed(Message("third"));
  const std::size_t mark = seen.size();
  ConnectionClose(b.record());  // as the socket window does for a reset
  EXPECT_TRUE(b.Gone());
  EndTurn();
  EXPECT_EQ(SeenSince(mark), (std::vector<std::string>{"sync", "folder", "send a", "send d"}));
  EXPECT_EQ(a.Replies(), kOk);
  EXPECT_EQ(d.Replies(), kOk);
  EXPECT_EQ(b.Replies(), "");
  EXPECT_EQ(testsupport::MailboxMessages(),
            (std::vector<std::string>{"first\r\n", "second\r\n", "third\r\n"}));
  EXPECT_EQ(testsupport::SpoolFiles(), std::vector<std::string>{});
}

// A held connection reads no further command: what the client sent behind
// the message waits in the ring until its 250 is out, and is answered after.
TEST_F(GroupCommit, NextCommandWaitsForTheReply) {
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw body" : "text body");
    Peer& a = Client(raw ? "raw" : "text", "MAIL", raw);
    a.Feed(Message("pipelined") + "NOOP\r\nQUIT\r\n");
    EXPECT_EQ(a.Replies(), "");
    ASSERT_FALSE(a.Gone());
    EXPECT_EQ(ReceiveWaiting(a.record()), static_cast<int>(std::string("NOOP\r\nQUIT\r\n").size()));
    EndTurn();
    const std::string replies = a.Replies();
    EXPECT_EQ(replies.rfind(kOk + "200 Ok\r\n221 ", 0), 0u) << replies;
    EXPECT_TRUE(a.Gone());
  }
}

// Sync=0 groups the same way without the sync: the messages of one turn are
// appended through one open and one dotlock, and answered at the turn's end.
TEST_F(GroupCommit, WithoutSyncTheTurnSharesOneOpenAndNoSync) {
  syncMailbox = 0;
  Peer& a = Client("a");
  Peer& b = Client("b");
  const std::size_t mark = seen.size();
  a.Feed(Message("first"));
  b.Feed(Message("second"));
  EXPECT_EQ(a.Replies(), "");
  EXPECT_NE(b.record()->holdReasons & HOLD_SYNC, 0);
  EndTurn();
  EXPECT_EQ(SeenSince(mark), (std::vector<std::string>{"send a", "send b"}));
  EXPECT_EQ(a.Replies(), kOk);
  EXPECT_EQ(b.Replies(), kOk);
  EXPECT_EQ(testsupport::MailboxMessages(), (std::vector<std::string>{"first\r\n", "second\r\n"}));
  EXPECT_FALSE(testsupport::FileExists(testsupport::MailboxPath() + ".lock"));
}

// Without the loop's turn-end commit (a caller driving the pump alone)
// nothing would commit a group: each message is delivered and answered as
// it ends (the second into the mailbox the first made: no folder sync).
TEST_F(GroupCommit, WithoutTheTurnEndCommitEachMessageIsAnsweredAtOnce) {
  platform::SetTurnEndHook(nullptr);
  for (int sync : {0, 1}) {
    syncMailbox = sync;
    Peer& a = Client(sync == 0 ? "a" : "b");
    const std::size_t mark = seen.size();
    a.Feed(Message("alone"));
    EXPECT_EQ(SeenSince(mark), sync == 0 ? std::vector<std::string>{"send a"}
                                         : (std::vector<std::string>{"sync", "send b"}))
        << sync;
    EXPECT_EQ(a.Replies(), kOk);
    EXPECT_EQ(a.record()->holdReasons, 0);
  }
}

}  // namespace
