// Delivery to the mailbox and message display, through real files in a
// private folder, a client on loopback that reads the replies, the console
// operator (alerts become log lines) and readers in other processes that hold
// the mailbox.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/commands.h"
#include "engine/connection.h"
#include "engine/globals.h"
#include "platform/files.h"
#include "platform/operator_backend.h"
#include "shell/operator_window.h"
#include "store/delivery.h"
#include "support/console_forwarding.h"
#include "support/lock_holder.h"
#include "support/store_support.h"

namespace {

using namespace testsupport;

constexpr char MAILBOX[] = "mail.txt";
constexpr char LOCK[] = "mail.txt.lock";
const std::string OPEN_FAILED = "451 Error opening Mail file. Try to re-send later.\r\n";
const std::string SPOOL_FAILED =
    "451 Error opening the mail I recorded from you. Try to re-send later.\r\n";
const std::string SENDER_OK = "250 <abc> Sender Ok\r\n";
const std::string ENTER_MAIL = "354 Enter mail, terminate with '.' alone on a line\r\n";
const std::string COPY_FAILED =
    "451 Error seeking to the end of the Mail file. Try to re-send later.\r\n";

std::string Text(std::size_t size) {
  std::string text;
  for (std::size_t line = 0; text.size() < size; ++line)
    text += "line " + std::to_string(line) + " of the message text\r\n";
  text.resize(size);
  return text;
}

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareOperatorWindow();
    std::snprintf(localHostName, sizeof localHostName, "%s", "tavrin.test");
    std::snprintf(mailPath, sizeof mailPath, "%s", MAILBOX);
    connection = link.connection();
    std::snprintf(connection->sender, sizeof connection->sender, "%s", "<abc>");
    std::snprintf(connection->recipient, sizeof connection->recipient, "%s", "<def>");
    connection->haveSender = 1;
    connection->mailCommand = CMD_MAIL;
  }
  void TearDown() override {
    platform::SetWriteLimitForTest(-1);
    platform::SetSyncFailureForTest(platform::FALSE);
    mailboxFormat = MAILBOX_FORMAT_RECORD;
    syncMailbox = 0;
  }

  // A closed spool holding the envelope lines and `text`; its bytes.
  std::string Spool(const std::string& text = "Subject: hi\r\n\r\nbody\r\n") {
    MakeSpool(connection, text);
    return ReadFile(connection->spoolName);
  }
  std::string spoolName() const { return connection->spoolName; }
  // ShowMessage with a console viewer that cannot write: it fails to start.
  int ShowWithViewerFailing() {
    StandardOutputClosed viewerFails;
    return ShowMessage(connection, connection->spoolName);
  }

  WorkingFolder folder;
  ClientLink link;
  Connection* connection = nullptr;
};

TEST_F(DeliveryTest, FirstDeliveryCreatesTheMailbox) {
  const std::string record = Spool();
  EXPECT_EQ(DeliverSpool(connection, mailPath, connection->spoolName), 0);
  EXPECT_EQ(ReadFile(MAILBOX), record);
  EXPECT_EQ(ReadFile(MAILBOX).substr(0, 7), "\r\nFrom ");
  EXPECT_FALSE(FileExists(spoolName()));
  EXPECT_EQ(link.TakeReplies(), "");  // the pump's 250 is the reply, not delivery's
  EXPECT_EQ(newMailFlag, 1);
}

TEST_F(DeliveryTest, DriveStyleMailPathIsTheWorkingFolder) {
  std::snprintf(mailPath, sizeof mailPath, "%s", "c:\\mail.txt");
  const std::string record = Spool();
  EXPECT_EQ(DeliverSpool(connection, mailPath, connection->spoolName), 0);
  EXPECT_EQ(ReadFile(MAILBOX), record);
}

TEST_F(DeliveryTest, ExistingMailboxGrowsByTheSpoolAlone) {
  const std::string before = "\r\nFrom <old> earlier\r\nold message\r\n";
  WriteFile(MAILBOX, before);
  const std::string record = Spool();
  EXPECT_EQ(DeliverSpool(connection, mailPath, connection->spoolName), 0);
  EXPECT_EQ(ReadFile(MAILBOX), before + record);
  const std::string second = Spool("second\r\n");
  EXPECT_EQ(DeliverSpool(connection, mailPath, connection->spoolName), 0);
  EXPECT_EQ(ReadFile(MAILBOX), before + record + second);
}

TEST_F(DeliveryTest, SpoolLargerThanTheCopyBufferArrivesInOrder) {
  for (std::size_t size :
       {COPY_BUFFER_SIZE - 1u, 1u * COPY_BUFFER_SIZE, 3u * COPY_BUFFER_SIZE + 17, 200000u}) {
    SCOPED_TRACE(size);
    std::remove(MAILBOX);
    const std::string record = Spool(Text(size));
    EXPECT_EQ(DeliverSpool(connection, mailPath, connection->spoolName), 0);
    EXPECT_EQ(ReadFile(MAILBOX), record);
  }
}

// What each sender command does with the spool at the end of the message,
// called in the pump's order: DeliverSpool for MAIL, SAML, SOML, then
// ShowMessage for SEND and SAML.
struct CommandCase {
  int command;
  bool appended;
  bool raised;
};

class DeliveryByCommand : public DeliveryTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(DeliveryByCommand, AppendsShowsAndDeletesAsTheCommandSays) {
  const CommandCase c = GetParam();
  connection->mailCommand = c.command;
  const std::string record = Spool();
  int result = 0;
  if (c.command != CMD_SEND) result |= DeliverSpool(connection, mailPath, connection->spoolName);
  if (c.command == CMD_SAML) {
    EXPECT_TRUE(FileExists(spoolName())) << "kept for the viewer";
  }
  if (c.command == CMD_SEND || c.command == CMD_SAML)
    result |= ShowMessage(connection, connection->spoolName);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(FileExists(MAILBOX) ? ReadFile(MAILBOX) : "", c.appended ? record : "");
  EXPECT_FALSE(FileExists(spoolName()));
  EXPECT_EQ(newMailFlag, c.raised ? 1 : 0);
  EXPECT_EQ(link.TakeReplies(), "");
}

INSTANTIATE_TEST_SUITE_P(Commands, DeliveryByCommand,
                         ::testing::Values(CommandCase{CMD_MAIL, true, true},
                                           CommandCase{CMD_SOML, true, true},
                                           CommandCase{CMD_SAML, true, true},
                                           CommandCase{CMD_SEND, false, false}));

TEST_F(DeliveryTest, SendWhoseViewerCannotStartLandsInTheMailbox) {
  connection->mailCommand = CMD_SEND;
  const std::string record = Spool();
  EXPECT_EQ(ShowWithViewerFailing(), 0);
  EXPECT_EQ(ReadFile(MAILBOX), record);
  EXPECT_FALSE(FileExists(spoolName()));
  EXPECT_EQ(newMailFlag, 1);
}

TEST_F(DeliveryTest, SamlWhoseViewerCannotStartIsAppendedOnce) {
  connection->mailCommand = CMD_SAML;
  const std::string record = Spool();
  ASSERT_EQ(DeliverSpool(connection, mailPath, connection->spoolName), 0);
  EXPECT_EQ(ShowWithViewerFailing(), 0);
  EXPECT_EQ(ReadFile(MAILBOX), record);
  EXPECT_FALSE(FileExists(spoolName()));
}

class DeliveryUnderLock : public DeliveryTest, public ::testing::WithParamInterface<LockKind> {};

TEST_P(DeliveryUnderLock, FailsWith324UntilTheReaderLetsGo) {
  const std::string before = "\r\nFrom <old> earlier\r\n";
  WriteFile(MAILBOX, before);
  const std::string record = Spool();
  auto reader = std::make_unique<LockHolder>(MAILBOX, GetParam());
  ASSERT_TRUE(reader->held());
  EXPECT_EQ(DeliverSpool(connection, mailPath, connection->spoolName), -1);
  EXPECT_EQ(link.Replies(OPEN_FAILED), OPEN_FAILED);
  EXPECT_TRUE(LogHas("Couldn't open file mail.txt"));
  EXPECT_TRUE(FileExists(spoolName()));
  EXPECT_EQ(ReadFile(MAILBOX), before);
  EXPECT_EQ(newMailFlag, 0);

  reader.reset();
  EXPECT_EQ(DeliverSpool(connection, mailPath, connection->spoolName), 0);
  EXPECT_EQ(ReadFile(MAILBOX), before + record);
  EXPECT_FALSE(FileExists(spoolName()));
}

INSTANTIATE_TEST_SUITE_P(Readers, DeliveryUnderLock,
                         ::testing::Values(LockKind::PosixWrite, LockKind::PosixRead,
                                           LockKind::OfdWrite, LockKind::OfdRead, LockKind::FlockEx,
                                           LockKind::FlockSh),
                         [](const auto& info) { return std::string(LockKindName(info.param)); });

TEST_F(DeliveryTest, ClosingConnectionDeliversWithoutReply) {
  WriteFile(MAILBOX, "");
  LockHolder reader(MAILBOX, LockKind::FlockEx);
  ASSERT_TRUE(reader.held());
  Spool();
  EXPECT_EQ(DeliverSpool(nullptr, mailPath, connection->spoolName), -1);
  EXPECT_EQ(link.TakeReplies(), "");
  EXPECT_TRUE(LogHas("Couldn't open file mail.txt"));
  EXPECT_TRUE(FileExists(spoolName()));
}

TEST_F(DeliveryTest, MailboxInAMissingFolder) {
  std::snprintf(mailPath, sizeof mailPath, "%s", "missing/mail.txt");
  Spool();
  EXPECT_EQ(DeliverSpool(connection, mailPath, connection->spoolName), -1);
  EXPECT_EQ(link.Replies(OPEN_FAILED), OPEN_FAILED);
  EXPECT_TRUE(LogHas("Couldn't open file missing/mail.txt"));
  EXPECT_TRUE(FileExists(spoolName()));
  EXPECT_FALSE(FileExists("missing"));
}

TEST_F(DeliveryTest, SpoolThatCannotBeReopened) {
  const std::string before = "\r\nFrom <old> earlier\r\n";
  WriteFile(MAILBOX, before);
  EXPECT_EQ(DeliverSpool(connection, mailPath, "./TAVRIN-gone.TMP"), -1);
  EXPECT_EQ(link.Replies(SPOOL_FAILED), SPOOL_FAILED);
  EXPECT_TRUE(LogHas("Couldn't open file ./TAVRIN-gone.TMP"));
  // The mailbox was let go: the next delivery succeeds.
  const std::string record = Spool();
  EXPECT_EQ(DeliverSpool(connection, mailPath, connection->spoolName), 0);
  EXPECT_EQ(ReadFile(MAILBOX), before + record);
}

// A disk that fills during the copy: the mailbox is cut back to what it held,
// the client told to send again, the spool kept for the operator.
TEST_F(DeliveryTest, FailedCopyLeavesNoHalfRecord) {
  for (bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "existing mailbox" : "new mailbox");
    std::remove(MAILBOX);
    const std::string before = existing ? "\r\nFrom <old> earlier\r\nold\r\n" : "";
    if (existing) WriteFile(MAILBOX, before);
    PrepareOperatorWindow();
    const std::string record = Spool(Text(5 * COPY_BUFFER_SIZE));
    platform::SetWriteLimitForTest(3000);
    EXPECT_EQ(DeliverSpool(connection, mailPath, connection->spoolName), -1);
    platform::SetWriteLimitForTest(-1);
    EXPECT_EQ(link.Replies(COPY_FAILED), COPY_FAILED);
    EXPECT_TRUE(LogHas("File error on mail.txt"));
    EXPECT_EQ(ReadFile(MAILBOX), before);
    EXPECT_TRUE(FileExists(spoolName()));
    EXPECT_EQ(newMailFlag, 0);

    EXPECT_EQ(DeliverSpool(connection, mailPath, connection->spoolName), 0);
    EXPECT_EQ(ReadFile(MAILBOX), before + record);
  }
}

TEST_F(DeliveryTest, FailedCopyOfSamlIsStillShownAndDeleted) {
  connection->mailCommand = CMD_SAML;
  Spool(Text(5 * COPY_BUFFER_SIZE));
  platform::SetWriteLimitForTest(100);
  EXPECT_EQ(DeliverSpool(connection, mailPath, connection->spoolName), -1);
  platform::SetWriteLimitForTest(-1);
  EXPECT_EQ(ShowMessage(connection, connection->spoolName), 0);
  EXPECT_EQ(link.Replies(COPY_FAILED), COPY_FAILED);
  EXPECT_EQ(FileSize(MAILBOX), 0);
  EXPECT_FALSE(FileExists(spoolName()));
}

// The operator window restored (not minimized), so alerts are boxes; the box
// runs `whileOpen` once, as a box's nested loop would run another client's
// delivery. Everything else is the console's.
class OpenWindowOperator : public testsupport::ConsoleForwardingOperator {
 public:
  std::function<void()> whileOpen;
  std::vector<std::string> boxes;

  int ShowMessageBox(const char* text, const char*, platform::UINT) override {
    boxes.emplace_back(text);
    if (whileOpen) std::exchange(whileOpen, nullptr)();
    return platform::IDOK;
  }
};

OpenWindowOperator* openWindow = nullptr;

class DeliveryDuringAlert : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    static OpenWindowOperator backend;
    openWindow = &backend;
    backend.boxes.clear();
    platform::RegisterWindowOperator(
        [](int*, char**) -> platform::OperatorBackend* { return openWindow; });
    ASSERT_TRUE(platform::UseWindowOperator(nullptr, nullptr));
    Connection* second = other.connection();
    std::snprintf(second->sender, sizeof second->sender, "%s", "<other>");
    second->haveSender = 1;
    second->mailCommand = CMD_MAIL;
    MakeSpool(second, "the other client's message\r\n");
    otherSpool = second->spoolName;
  }
  void TearDown() override {
    platform::UseConsoleOperator();
    DeliveryTest::TearDown();
  }

  // The other client's delivery, run inside the first alert's box.
  void DeliverOtherWhileBoxIsOpen() {
    openWindow->whileOpen = [this] {
      otherResult = DeliverSpool(other.connection(), mailPath, otherSpool.c_str());
      otherReplies = other.Replies(OPEN_FAILED);
    };
  }

  ClientLink other;
  std::string otherSpool;
  int otherResult = 0;
  std::string otherReplies;
  std::string mailboxDuringBox;
};

TEST_F(DeliveryDuringAlert, MailboxHeldByAnOpenAlertRefusesTheNextDelivery) {
  const std::string before = "\r\nFrom <old> earlier\r\n";
  WriteFile(MAILBOX, before);
  DeliverOtherWhileBoxIsOpen();
  EXPECT_EQ(DeliverSpool(connection, mailPath, "./TAVRIN-gone.TMP"), -1);
  EXPECT_EQ(link.Replies(SPOOL_FAILED), SPOOL_FAILED);
  EXPECT_EQ(otherResult, -1);
  EXPECT_EQ(otherReplies, OPEN_FAILED);
  ASSERT_EQ(openWindow->boxes.size(), 2u);
  EXPECT_EQ(openWindow->boxes[0], "Couldn't open file ./TAVRIN-gone.TMP");
  EXPECT_EQ(openWindow->boxes[1], "Couldn't open file mail.txt");
  EXPECT_TRUE(FileExists(otherSpool));
  EXPECT_EQ(ReadFile(MAILBOX), before);

  // Once the box is closed, the mailbox is free again.
  const std::string record = ReadFile(otherSpool);
  EXPECT_EQ(DeliverSpool(other.connection(), mailPath, otherSpool.c_str()), 0);
  EXPECT_EQ(ReadFile(MAILBOX), before + record);
}

TEST_F(DeliveryDuringAlert, FailedCopyIsCutBackBeforeItsAlert) {
  const std::string before = "\r\nFrom <old> earlier\r\n";
  WriteFile(MAILBOX, before);
  Spool(Text(5 * COPY_BUFFER_SIZE));
  DeliverOtherWhileBoxIsOpen();
  openWindow->whileOpen = [this, inner = openWindow->whileOpen] {
    mailboxDuringBox = ReadFile(MAILBOX);
    inner();
  };
  platform::SetWriteLimitForTest(1000);
  EXPECT_EQ(DeliverSpool(connection, mailPath, connection->spoolName), -1);
  platform::SetWriteLimitForTest(-1);
  EXPECT_EQ(link.Replies(COPY_FAILED), COPY_FAILED);
  EXPECT_EQ(mailboxDuringBox, before);
  EXPECT_EQ(otherReplies, OPEN_FAILED);
  ASSERT_EQ(openWindow->boxes.size(), 2u);
  EXPECT_EQ(openWindow->boxes[0], "File error on mail.txt");
}

// The dotlock stays while the failure's box is open, as the kernel locks do,
// and goes with the close.
TEST_F(DeliveryDuringAlert, DotlockIsHeldWhileTheBoxIsOpen) {
  Spool(Text(5 * COPY_BUFFER_SIZE));
  bool lockedDuringBox = false;
  openWindow->whileOpen = [&] { lockedDuringBox = FileExists(LOCK); };
  platform::SetWriteLimitForTest(1000);
  EXPECT_EQ(DeliverSpool(connection, mailPath, connection->spoolName), -1);
  platform::SetWriteLimitForTest(-1);
  EXPECT_TRUE(lockedDuringBox);
  EXPECT_FALSE(FileExists(LOCK));
}

// A spool the disk could not take whole (its writer set spoolWriteFailed):
// the one reply is 451/323, the operator is told which spool, nothing is
// appended or shown, and the spool stays. Called in the pump's order.
class ShortSpool : public DeliveryTest, public ::testing::WithParamInterface<int> {};

TEST_P(ShortSpool, IsRefusedAndKept) {
  connection->mailCommand = GetParam();
  Spool();
  connection->spoolWriteFailed = 1;
  int delivered = 0;
  int shown = 0;
  if (GetParam() != CMD_SEND) delivered = DeliverSpool(connection, mailPath, connection->spoolName);
  if (GetParam() == CMD_SEND || GetParam() == CMD_SAML)
    shown = ShowMessage(connection, connection->spoolName);
  EXPECT_TRUE(delivered == -1 || shown == -1);
  EXPECT_EQ(link.Replies(SPOOL_FAILED), SPOOL_FAILED);
  EXPECT_TRUE(LogHas("File error on " + spoolName()));
  EXPECT_TRUE(FileExists(spoolName()));
  EXPECT_FALSE(FileExists(MAILBOX));
  EXPECT_EQ(newMailFlag, 0);
}

INSTANTIATE_TEST_SUITE_P(Commands, ShortSpool,
                         ::testing::Values(CMD_MAIL, CMD_SEND, CMD_SAML, CMD_SOML));

TEST_F(DeliveryTest, ShortSpoolOfAClosedConnectionIsKept) {
  Spool();
  EXPECT_EQ(RefuseShortSpool(nullptr, connection->spoolName), -1);
  EXPECT_EQ(link.TakeReplies(), "");
  EXPECT_TRUE(LogHas("File error on " + spoolName()));
  EXPECT_TRUE(FileExists(spoolName()));
}

// The same through the pump, the disk filling while the text arrives: the
// failed flush at the spool's close counts like a failed write. The next
// message on the connection goes through.
class ShortSpoolThroughPump : public DeliveryTest,
                              public ::testing::WithParamInterface<const char*> {};

TEST_P(ShortSpoolThroughPump, IsRefusedAndKept) {
  connection->haveSender = 0;  // the sender comes from the dialogue here
  ASSERT_TRUE(link.Feed(std::string(GetParam()) + " FROM:<abc>\r\n"));
  ASSERT_EQ(link.Replies(SENDER_OK), SENDER_OK);
  ASSERT_TRUE(link.Feed("DATA\r\n"));
  ASSERT_EQ(link.Replies(ENTER_MAIL), ENTER_MAIL);
  platform::SetWriteLimitForTest(50);
  ASSERT_TRUE(link.Feed(Text(4000) + ".\r\n"));
  platform::SetWriteLimitForTest(-1);
  EXPECT_EQ(link.Replies(SPOOL_FAILED), SPOOL_FAILED);
  const auto spools = SpoolFiles();
  ASSERT_EQ(spools.size(), 1u);
  EXPECT_TRUE(LogHas("File error on ./" + spools[0]));
  EXPECT_FALSE(FileExists(MAILBOX));
  EXPECT_EQ(newMailFlag, 0);

  ASSERT_TRUE(link.Feed("DATA\r\nsecond\r\n.\r\n"));
  const std::string replies = ENTER_MAIL + "250 Ok\r\n";
  EXPECT_EQ(link.Replies(replies), replies);
  EXPECT_EQ(SpoolFiles().size(), 1u);
}

TEST_F(DeliveryTest, ShortSpoolOfAClientGoneMidMessageIsKept) {
  connection->haveSender = 0;  // the sender comes from the dialogue here
  ASSERT_TRUE(link.Feed("MAIL FROM:<abc>\r\n"));
  ASSERT_EQ(link.Replies(SENDER_OK), SENDER_OK);
  ASSERT_TRUE(link.Feed("DATA\r\n"));
  ASSERT_EQ(link.Replies(ENTER_MAIL), ENTER_MAIL);
  platform::SetWriteLimitForTest(50);
  ASSERT_TRUE(link.Feed(Text(4000)));
  link.Close();
  platform::SetWriteLimitForTest(-1);
  const auto spools = SpoolFiles();
  ASSERT_EQ(spools.size(), 1u);
  EXPECT_TRUE(LogHas("File error on ./" + spools[0]));
  EXPECT_FALSE(FileExists(MAILBOX));
}

INSTANTIATE_TEST_SUITE_P(Commands, ShortSpoolThroughPump,
                         ::testing::Values("MAIL", "SEND", "SAML", "SOML"));

// The mbox form (Format=1): the record of store/mbox.h, its From_ line from
// the record's sender and time of DATA, behind the separators an older
// mailbox lacks.
class MboxDelivery : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    mailboxFormat = MAILBOX_FORMAT_MBOX;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
    DeliveryTest::TearDown();
  }
  // A spool of `text`, and the record the mbox form makes of it: the From_
  // line, the spool's envelope lines and text with LF line ends, its
  // "From " lines quoted, and the empty line at the end.
  std::string SpoolAndRecord(const std::string& text) {
    const std::string spool = Spool(text);
    connection->messageTime = ACCEPTED;
    std::string record = "From abc Fri Dec 18 18:04:21 2026\n";
    std::size_t at = spool.find('\n', 2) + 1;
    while (at < spool.size()) {
      std::size_t end = spool.find("\r\n", at);
      const bool ended = end != std::string::npos;
      std::string line = spool.substr(at, ended ? end - at : std::string::npos);
      const std::size_t quotes = line.find_first_not_of('>');
      if (quotes != std::string::npos && line.compare(quotes, 5, "From ") == 0) record += '>';
      record += line + (ended ? "\n" : "");
      at = ended ? end + 2 : spool.size();
    }
    if (record.back() != '\n') record += '\n';
    return record + "\n";
  }
  static constexpr std::time_t ACCEPTED = 1797617061;  // Fri Dec 18 18:04:21 2026 UTC
};

TEST_F(MboxDelivery, NewMailboxBeginsWithItsFirstRecord) {
  const std::string first = SpoolAndRecord("Subject: hi\r\n\r\nFrom me\r\n>From you\r\nbody\r\n");
  ASSERT_EQ(DeliverSpool(connection, mailPath, connection->spoolName), 0);
  EXPECT_EQ(ReadFile(MAILBOX), first);
  EXPECT_NE(first.find("\n>From me\n>>From you\nbody\n\n"), std::string::npos);
  const std::string second = SpoolAndRecord("partial");
  ASSERT_EQ(DeliverSpool(connection, mailPath, connection->spoolName), 0);
  EXPECT_EQ(ReadFile(MAILBOX), first + second);
  EXPECT_EQ(second.substr(second.size() - 10), "\npartial\n\n");
  EXPECT_FALSE(FileExists(spoolName()));
}

// The close path passes the record's sender and time itself.
TEST_F(MboxDelivery, ClosePathTakesTheRecordsOrigin) {
  const std::string record = SpoolAndRecord("cut off");
  ASSERT_EQ(DeliverSpool(nullptr, mailPath, connection->spoolName, OriginOf(connection)), 0);
  EXPECT_EQ(ReadFile(MAILBOX), record);
}

TEST_F(MboxDelivery, OlderMailboxGetsTheSeparatorsItLacks) {
  struct Case {
    std::string before;
    std::string separators;
  };
  const Case cases[] = {
      {"\r\nFrom <old> Fri, 18 Dec 26 18:14:23 UTC\r\nold\r\n", "\n"},
      {"From a x\nold", "\n\n"},
      {"From a x\nold\n\n", ""},
      {"\n", "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    WriteFile(MAILBOX, c.before);
    const std::string record = SpoolAndRecord("text\r\n");
    ASSERT_EQ(DeliverSpool(connection, mailPath, connection->spoolName), 0);
    EXPECT_EQ(ReadFile(MAILBOX), c.before + c.separators + record);
  }
}

TEST_F(MboxDelivery, FailedCopyCutsBackToBeforeTheSeparators) {
  const std::string before = "\r\nFrom <old> earlier\r\nold";
  WriteFile(MAILBOX, before);
  const std::string record = SpoolAndRecord(Text(5 * COPY_BUFFER_SIZE));
  platform::SetWriteLimitForTest(3000);
  EXPECT_EQ(DeliverSpool(connection, mailPath, connection->spoolName), -1);
  platform::SetWriteLimitForTest(-1);
  EXPECT_EQ(link.Replies(COPY_FAILED), COPY_FAILED);
  EXPECT_EQ(ReadFile(MAILBOX), before);
  EXPECT_TRUE(FileExists(spoolName()));
  EXPECT_FALSE(FileExists(LOCK));
  ASSERT_EQ(DeliverSpool(connection, mailPath, connection->spoolName), 0);
  EXPECT_EQ(ReadFile(MAILBOX), before + "\n\n" + record);
}

TEST_F(MboxDelivery, StartUpWarnsOfAMailboxNotInTheForm) {
  struct Case {
    const char* content;  // none: no mailbox
    bool warned;
  };
  const Case cases[] = {{nullptr, false},
                        {"", false},
                        {"From a x\n", false},
                        {"\r\nFrom <a> x\r\n", true},
                        {"Fro", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content == nullptr ? "none" : c.content);
    std::remove(MAILBOX);
    if (c.content != nullptr) WriteFile(MAILBOX, c.content);
    EXPECT_EQ(MailboxLacksMboxForm(mailPath), c.warned);
  }
  mailboxFormat = MAILBOX_FORMAT_RECORD;
  EXPECT_FALSE(MailboxLacksMboxForm(mailPath));
}

// A process of the test that stays alive until the object goes (a reader
// holding a dotlock), or one that is gone already (a dead holder).
class OtherProcess {
 public:
  explicit OtherProcess(bool alive) {
    pid_ = ::fork();
    pid_number_ = pid_;
    if (pid_ == 0) {
      if (alive) ::pause();
      ::_exit(0);
    }
    if (!alive) Reap();
  }
  ~OtherProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Reap();
    }
  }
  long pid() const { return pid_number_; }

 private:
  void Reap() {
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  long pid_number_ = 0;
};

// A dotlock as a mail program leaves it: its holder's process id, and an
// mtime `age` seconds ago.
void WriteDotlock(long pid, long age) {
  WriteFile(LOCK, pid == 0 ? "" : std::to_string(pid) + "\n");
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age;
  times[1] = times[0];
  ::utimensat(AT_FDCWD, LOCK, times, 0);
}

class DotlockDelivery : public DeliveryTest {};

TEST_F(DotlockDelivery, TakenAndRemovedOnEveryPath) {
  Spool();
  EXPECT_EQ(DeliverSpool(connection, mailPath, connection->spoolName), 0);
  EXPECT_FALSE(FileExists(LOCK));
  EXPECT_EQ(DeliverSpool(connection, mailPath, "./TAVRIN-gone.TMP"), -1);
  EXPECT_EQ(link.Replies(SPOOL_FAILED), SPOOL_FAILED);
  EXPECT_FALSE(FileExists(LOCK));
  {
    LockHolder reader(MAILBOX, LockKind::FlockEx);
    ASSERT_TRUE(reader.held());
    Spool();
    EXPECT_EQ(DeliverSpool(connection, mailPath, connection->spoolName), -1);
    EXPECT_EQ(link.Replies(OPEN_FAILED), OPEN_FAILED);
    EXPECT_FALSE(FileExists(LOCK));
  }
}

// A live holder's lock is a locked mailbox: 324, the alert, the spool kept,
// the lock left as it was; once its process is gone the lock is stale and
// taken over.
TEST_F(DotlockDelivery, LiveHolderLocksTheMailboxUntilItDies) {
  const std::string before = "\r\nFrom <old> earlier\r\n";
  WriteFile(MAILBOX, before);
  const std::string record = Spool();
  auto holder = std::make_unique<OtherProcess>(true);
  WriteDotlock(holder->pid(), 0);
  const std::string held = ReadFile(LOCK);
  EXPECT_EQ(DeliverSpool(connection, mailPath, connection->spoolName), -1);
  EXPECT_EQ(link.Replies(OPEN_FAILED), OPEN_FAILED);
  EXPECT_TRUE(LogHas("Couldn't open file mail.txt"));
  EXPECT_TRUE(FileExists(spoolName()));
  EXPECT_EQ(ReadFile(MAILBOX), before);
  EXPECT_EQ(ReadFile(LOCK), held);

  holder.reset();
  EXPECT_EQ(DeliverSpool(connection, mailPath, connection->spoolName), 0);
  EXPECT_EQ(ReadFile(MAILBOX), before + record);
  EXPECT_FALSE(FileExists(LOCK));
}

// Stale locks are taken over: a dead process's, and one more than 300 s
// older than the file system's time whoever holds it; a lock of this
// process (an outer delivery of ours) is never stale.
TEST_F(DotlockDelivery, StaleLocksAreTakenOver) {
  OtherProcess live(true);
  OtherProcess dead(false);
  struct Case {
    const char* name;
    long pid;
    long age;
    int result;
  };
  const Case cases[] = {
      {"dead pid", dead.pid(), 0, 0},
      {"live pid, 15 minutes old", live.pid(), 15 * 60, 0},
      {"no pid, 15 minutes old", 0, 15 * 60, 0},
      {"live pid, 4 minutes old", live.pid(), 4 * 60, -1},
      {"no pid, fresh", 0, 0, -1},
      {"this process, 15 minutes old", static_cast<long>(::getpid()), 15 * 60, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spool();
    WriteDotlock(c.pid, c.age);
    EXPECT_EQ(DeliverSpool(connection, mailPath, connection->spoolName), c.result);
    link.TakeReplies();
    EXPECT_EQ(FileExists(LOCK), c.result != 0);
    std::remove(LOCK);
  }
}

// A folder that takes no lock files leaves the kernel locks alone.
TEST_F(DotlockDelivery, FolderRefusingLockFilesDeliversUnderKernelLocks) {
  if (RunningAsRoot()) GTEST_SKIP() << "the superuser may make files anywhere";
  WriteFile(MAILBOX, "");
  const std::string record = Spool();
  folder.MakeUnwritable();
  const int result = DeliverSpool(connection, mailPath, connection->spoolName);
  folder.MakeWritable();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadFile(MAILBOX), record);
}

// Sync=1: the data (and the folder of a mailbox this delivery made) on stable
// storage before the mailbox is closed; a failed sync is a failed copy.
TEST_F(DeliveryTest, SyncPutsTheRecordOnStableStorage) {
  syncMailbox = 1;
  const long before = platform::SyncCountForTest();
  const std::string first = Spool();
  EXPECT_EQ(DeliverSpool(connection, mailPath, connection->spoolName), 0);
  EXPECT_EQ(platform::SyncCountForTest(), before + 2);  // the file and its new folder entry
  const std::string second = Spool();
  EXPECT_EQ(DeliverSpool(connection, mailPath, connection->spoolName), 0);
  EXPECT_EQ(platform::SyncCountForTest(), before + 3);
  EXPECT_EQ(ReadFile(MAILBOX), first + second);
  syncMailbox = 0;
  Spool();
  EXPECT_EQ(DeliverSpool(connection, mailPath, connection->spoolName), 0);
  EXPECT_EQ(platform::SyncCountForTest(), before + 3);
}

TEST_F(DeliveryTest, FailedSyncIsAFailedCopy) {
  syncMailbox = 1;
  for (bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "existing mailbox" : "new mailbox");
    std::remove(MAILBOX);
    const std::string before = existing ? "\r\nFrom <old> earlier\r\nold\r\n" : "";
    if (existing) WriteFile(MAILBOX, before);
    const std::string record = Spool();
    platform::SetSyncFailureForTest(platform::TRUE);
    EXPECT_EQ(DeliverSpool(connection, mailPath, connection->spoolName), -1);
    platform::SetSyncFailureForTest(platform::FALSE);
    EXPECT_EQ(link.Replies(COPY_FAILED), COPY_FAILED);
    EXPECT_TRUE(LogHas("File error on mail.txt"));
    EXPECT_EQ(ReadFile(MAILBOX), before);
    EXPECT_TRUE(FileExists(spoolName()));
    EXPECT_FALSE(FileExists(LOCK));
    EXPECT_EQ(DeliverSpool(connection, mailPath, connection->spoolName), 0);
    EXPECT_EQ(ReadFile(MAILBOX), before + record);
  }
}

}  // namespace
