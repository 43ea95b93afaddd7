// The input pump, its two readers and SendReply, over a socketpair: the bytes
// a client would see, the mailbox a message ends in, the log's traces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "engine/catalogue.h"
#include "engine/connection.h"
#include "engine/globals.h"
#include "engine/pump.h"
#include "engine/reply.h"
#include "platform/files.h"
#include "platform/sockets.h"
#include "support/engine_peer.h"
#include "support/loopback.h"
#include "support/scripted_operator.h"

namespace {

using testsupport::Peer;

const std::string kUnrecognized = "500 Command unrecognized.\r\n";
const std::string kOk = "250 Ok\r\n";
const std::string kNoopOk = "200 Ok\r\n";

const std::string kTextPreamble =
    "HELO client.example\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n";
const std::string kRawPreamble =
    "EHLO client.example\r\nMAIL FROM:<a@x> BODY=8BITMIME\r\nRCPT TO:<b@y>\r\nDATA\r\n";
// The DATA line's LF is the first byte of the input that follows.
const std::string kRawPreambleOpenLine =
    "EHLO client.example\r\nMAIL FROM:<a@x> BODY=8BITMIME\r\nRCPT TO:<b@y>\r\nDATA\r";

std::string Bytes(const char* text, std::size_t length) { return std::string(text, length); }

class PumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::PrepareEngine();
    testsupport::RemoveMailbox();
  }
  void TearDown() override { testsupport::RemoveMailbox(); }
};

// One table of inputs for every way of cutting them: each input is fed after
// its preamble as two reads cut at every byte position, and once a byte at a
// time; the replies after the preamble and the messages in the mailbox must
// be the same every time.
struct SplitCase {
  const char* name;
  std::string preamble;
  std::string input;
  std::string replies;
  std::vector<std::string> messages;
};

std::vector<SplitCase> SplitCases() {
  const std::string long3000(3000, 'a');
  const std::string full2047(2047, 'b');
  return {
      // Text lines.
      {"text line", kTextPreamble, "abc\r\n.\r\nNOOP\r\n", kOk + kNoopOk, {"abc\r\n"}},
      {"text empty line between CR LF pairs",
       kTextPreamble,
       "abc\r\n\r\nd\r\n.\r\n",
       kOk,
       {"abc\r\n\r\nd\r\n"}},
      {"text line ends of every kind", kTextPreamble, "a\nb\rc\r\n.\r\n", kOk, {"a\r\nb\r\nc\r\n"}},
      {"text NUL is text",
       kTextPreamble,
       Bytes(".\0xyz\r\n.\r\n", 10),
       kOk,
       {Bytes(".\0xyz\r\n", 7)}},
      {"text dots",
       kTextPreamble,
       "..\r\n...\r\n. x\r\n.x\r\n.\r\n",
       kOk,
       {".\r\n..\r\n. x\r\n.x\r\n"}},
      {"text long line stored whole",
       kTextPreamble,
       long3000 + "\r\n.\r\n",
       kOk,
       {long3000 + "\r\n"}},
      {"text 2047 characters", kTextPreamble, full2047 + "\r\n.\r\n", kOk, {full2047 + "\r\n"}},
      {"text piece that is a dot",
       kTextPreamble,
       full2047 + ".\r\n.\r\nNOOP\r\n",
       kOk + kNoopOk,
       {full2047 + ".\r\n"}},
      {"text piece that begins with two dots",
       kTextPreamble,
       full2047 + "..\r\n.\r\n",
       kOk,
       {full2047 + "..\r\n"}},
      {"text long line with a leading dot pair",
       kTextPreamble,
       ".." + long3000 + "\r\n.\r\n",
       kOk,
       {"." + long3000 + "\r\n"}},
      // Only CR LF "." CR LF ends text: nothing a relay passes through as text
      // may turn into commands.
      {"text empty message", kTextPreamble, ".\r\nNOOP\r\n", kOk + kNoopOk, {""}},
      {"text dot behind a bare LF",
       kTextPreamble,
       "a\n.\r\nMAIL FROM:<evil>\r\n.\r\n",
       kOk,
       {"a\r\n.\r\nMAIL FROM:<evil>\r\n"}},
      {"text dot behind a bare CR",
       kTextPreamble,
       "a\r.\r\nRCPT TO:<evil>\r\n.\r\n",
       kOk,
       {"a\r\n.\r\nRCPT TO:<evil>\r\n"}},
      {"text dot ended by a bare LF or CR",
       kTextPreamble,
       "a\r\n.\nRSET\r\n.\rRSET\r\n.\r\n",
       kOk,
       {"a\r\n.\r\nRSET\r\n.\r\nRSET\r\n"}},
      {"text dot made by editing",
       kTextPreamble,
       "x\b.\r\n.y\x7f\r\nRSET\r\n.\r\n",
       kOk,
       {".\r\n.\r\nRSET\r\n"}},
      {"text dot and NUL",
       kTextPreamble,
       Bytes(".\0\r\nQUIT\r\n.\r\nNOOP\r\n", 19),
       kOk + kNoopOk,
       {Bytes(".\0\r\nQUIT\r\n", 10)}},
      // Command lines.
      {"command empty line", "", "NOOP\r\n\r\nNOOP\r\n", kNoopOk + kUnrecognized + kNoopOk, {}},
      {"command LF CR", "", "NOOP\n\rNOOP\r\n", kNoopOk + kUnrecognized + kNoopOk, {}},
      {"command over-long line",
       "",
       "NOOP\r\n" + long3000 + "\r\nNOOP\r\n",
       kNoopOk + kUnrecognized + kNoopOk,
       {}},
      {"command 2047 characters", "", full2047 + "\r\nNOOP\r\n", kUnrecognized + kNoopOk, {}},
      {"command 2048 characters", "", full2047 + "x\r\nNOOP\r\n", kUnrecognized + kNoopOk, {}},
      // Raw bytes of 8BITMIME messages.
      {"raw line", kRawPreamble, "abc\r\n.\r\nNOOP\r\n", kOk + kNoopOk, {"abc\r\n"}},
      {"raw dot-stuffing", kRawPreamble, "..x\r\na\r\n..\r\n.\r\n", kOk, {".x\r\na\r\n.\r\n"}},
      {"raw bare CR and LF", kRawPreamble, "a\rb\nc\r\n.\r\n", kOk, {"a\rb\nc\r\n"}},
      {"raw empty message", kRawPreamble, ".\r\nNOOP\r\n", kOk + kNoopOk, {""}},
      {"raw empty line", kRawPreamble, "\r\n.\r\n", kOk, {"\r\n"}},
      {"raw after a split DATA line end",
       kRawPreambleOpenLine,
       "\n.\r\nNOOP\r\n",
       kOk + kNoopOk,
       {""}},
      {"raw text after a split DATA line end",
       kRawPreambleOpenLine,
       "\nabc\r\n.\r\n",
       kOk,
       {"abc\r\n"}},
      {"raw dot and CR without LF", kRawPreamble, ".\rx\r\n.x\r\n.\r\n", kOk, {".\rx\r\n.x\r\n"}},
      {"raw NUL", kRawPreamble, Bytes("ab\0cd\r\n.\r\n", 10), kOk, {Bytes("ab\0cd\r\n", 7)}},
      {"raw eight-bit and editing bytes",
       kRawPreamble,
       "\xe4\xf6\x08\x7f\r\n.\r\n",
       kOk,
       {"\xe4\xf6\x08\x7f\r\n"}},
      {"raw dot behind bare line ends",
       kRawPreamble,
       "a\n.\r\nRSET\r\nb\r.\r\nRSET\r\n.\r\n",
       kOk,
       {"a\n.\r\nRSET\r\nb\r.\r\nRSET\r\n"}},
      {"raw long",
       kRawPreamble,
       std::string(5000, 'z') + "\r\n.\r\n",
       kOk,
       {std::string(5000, 'z') + "\r\n"}},
  };
}

struct SplitOutcome {
  std::string replies;
  std::vector<std::string> messages;
};

template <typename FeedInput>
SplitOutcome RunSplitCase(const SplitCase& c, FeedInput feed) {
  testsupport::RemoveMailbox();
  SplitOutcome outcome;
  {
    Peer peer;
    peer.Feed(c.preamble);
    peer.Replies();
    feed(peer, c.input);
    outcome.replies = peer.Replies();
  }
  outcome.messages = testsupport::MailboxMessages();
  return outcome;
}

TEST_F(PumpTest, EveryInputGivesTheSameResultHoweverItIsCut) {
  logThreshold = 3;  // thousands of runs: keep the log quiet
  for (const SplitCase& c : SplitCases()) {
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
      SplitOutcome outcome = RunSplitCase(
          c, [cut](Peer& peer, const std::string& input) { peer.FeedCut(input, {cut}); });
      ASSERT_EQ(outcome.replies, c.replies) << c.name << ", cut at " << cut;
      ASSERT_EQ(outcome.messages, c.messages) << c.name << ", cut at " << cut;
    }
    SplitOutcome outcome =
        RunSplitCase(c, [](Peer& peer, const std::string& input) { peer.FeedBytewise(input); });
    ASSERT_EQ(outcome.replies, c.replies) << c.name << ", byte by byte";
    ASSERT_EQ(outcome.messages, c.messages) << c.name << ", byte by byte";
  }
  EXPECT_TRUE(testsupport::SpoolFiles().empty());
}

TEST_F(PumpTest, EmptyLinesBlankLinesAndTabsAreUnrecognized) {
  Peer peer;
  peer.Feed("\r\n   \r\nNOOP\tx\r\n noop\r\nNOOP\r\n");
  EXPECT_EQ(peer.Replies(),
            kUnrecognized + kUnrecognized + kUnrecognized + kUnrecognized + kNoopOk);
}

// A command line ends at its first NUL, as its trace shows it: nothing
// behind one is a blank that ends the word or an argument.
TEST_F(PumpTest, CommandLineEndsAtItsFirstNul) {
  Peer peer;
  int mark = testsupport::LogCount();
  const std::string input("HELO\0x client.example\r\nMAIL\0x FROM:<a>\r\nNOOP\0x\r\n\0NOOP\r\n",
                          55);
  peer.Feed(input);
  EXPECT_EQ(peer.Replies(),
            "250 tavrin.test Hello client.example, why do you wish to remain anonymous?\r\n" +
                kUnrecognized + kNoopOk + kUnrecognized);
  EXPECT_EQ(peer.record()->haveSender, 0);
  EXPECT_EQ(testsupport::LogLine(mark), ">HELO");
}

TEST_F(PumpTest, BackspaceAndDelTakeBackTheCharacterBeforeThem) {
  Peer peer;
  peer.Feed("\x08NOOX\x08P\r\n\x7fNOOPP\x7f\r\nNO\x08\x08\x08\x08OP\r\n");
  EXPECT_EQ(peer.Replies(), kNoopOk + kNoopOk + kUnrecognized);
}

TEST_F(PumpTest, SeveralLinesInOneReadAreAnsweredInOrder) {
  Peer peer;
  peer.Feed("NOOP\r\nVERB\r\nONEX\r\nTICK\r\n");
  EXPECT_EQ(peer.Replies(),
            "200 Ok\r\n200 Verbose mode. I wish I knew what that meant.\r\n"
            "200 Only one transaction? I don't really care.\r\n250 Ok\r\n");
}

TEST_F(PumpTest, LinesAndRepliesAreTracedInTheLog) {
  Peer peer;
  int mark = testsupport::LogCount();
  peer.Feed("NoOp\r\nfoo bar\r\n");
  EXPECT_EQ(
      testsupport::LogLinesSince(mark),
      (std::vector<std::string>{">NoOp", "<200 Ok", ">foo bar", "<500 Command unrecognized."}));
}

TEST_F(PumpTest, NothingIsLoggedAtThresholdThree) {
  logThreshold = 3;
  Peer peer;
  int mark = testsupport::LogCount();
  peer.Feed("NOOP\r\n");
  EXPECT_EQ(peer.Replies(), kNoopOk);
  EXPECT_EQ(testsupport::LogLinesSince(mark), std::vector<std::string>{});
}

TEST_F(PumpTest, MultiLineReplyHasHyphensBeforeItsLastLine) {
  Peer peer;
  SendReply(peer.record(), 250, TEXT_EHLO_PEER_NAME, localHostName, "client.example");
  EXPECT_EQ(peer.Replies(),
            "250-tavrin.test Hello client.example, I do ESMTP\r\n250-HELP\r\n250-VERB\r\n"
            "250-ONEX\r\n250-MULT\r\n250-EXPN\r\n250-TICK\r\n250-XWIN3\r\n250 8BITMIME\r\n");
}

TEST_F(PumpTest, HelpTextGivesContinuationLinesOnly) {
  Peer peer;
  SendReply(peer.record(), 214, 510);
  EXPECT_EQ(peer.Replies(), "214-QUIT\r\n214-    I say goodbye. Then I crudely hang up.\r\n");
}

TEST_F(PumpTest, ExpansionIsCutAt1023Characters) {
  Peer peer;
  std::string path(2000, 'p');
  SendReply(peer.record(), 250, TEXT_SENDER_OK, path.c_str());
  EXPECT_EQ(peer.Replies(), "250 " + path.substr(0, 1023) + "\r\n");
}

TEST_F(PumpTest, NoRecordOrNoTextSendsAndLogsNothing) {
  Peer peer;
  int mark = testsupport::LogCount();
  SendReply(nullptr, 250, TEXT_OK);
  SendReply(peer.record(), 250, 518);
  SendReply(peer.record(), 250, 332);
  EXPECT_EQ(peer.Replies(), "");
  EXPECT_TRUE(testsupport::LogLinesSince(mark).empty());
  EXPECT_EQ(InputPump(nullptr), 1);
}

TEST_F(PumpTest, RawEndTracesTheLastChunkAfterTheReply) {
  Peer peer;
  peer.Feed(kRawPreamble);
  peer.Replies();
  int mark = testsupport::LogCount();
  peer.Feed("abc\r\n.\r\n");
  EXPECT_EQ(peer.Replies(), kOk);
  EXPECT_EQ(testsupport::LogLinesSince(mark), (std::vector<std::string>{"<250 Ok", ">abc\r\n"}));
}

// The raw capture starts only with a pump call: text that came in the same
// read as the DATA line is read as text lines, bare CR made a line end.
TEST_F(PumpTest, TextInTheDataLinesReadIsTakenAsLines) {
  Peer peer;
  peer.Feed(kRawPreamble + "a\rb\r\n.\r\nDATA\r\n");
  peer.Feed("a\rb\r\n.\r\n");
  std::string replies = peer.Replies();
  EXPECT_EQ(replies.substr(replies.find("\r\n354 ") + 2),
            "354 Enter 8BITMIME message, terminate with '<LF>.<CR><LF>'.\r\n" + kOk +
                "354 Enter 8BITMIME message, terminate with '<LF>.<CR><LF>'.\r\n" + kOk);
  EXPECT_EQ(testsupport::MailboxMessages(), (std::vector<std::string>{"a\r\nb\r\n", "a\rb\r\n"}));
}

TEST_F(PumpTest, RawDataIsTakenInChunksOfAtMost2047Bytes) {
  Peer peer;
  peer.Feed(kRawPreamble);
  peer.Replies();
  Connection* connection = peer.record();
  std::string body(5000, 'r');
  testsupport::WriteAll(peer.descriptor(), body.data(), body.size());
  int filled = 0;
  while (filled < 5000) {
    int n = FillReceiveRing(connection);
    ASSERT_GT(n, 0);
    ASSERT_LE(n, IO_SCRATCH_SIZE);
    filled += n;
  }
  char buffer[LINE_BUFFER_SIZE];
  EXPECT_EQ(ReadRawData(connection, buffer, sizeof buffer), 2047);
  EXPECT_EQ(ReadRawData(connection, buffer, sizeof buffer), 2047);
  EXPECT_EQ(ReadRawData(connection, buffer, sizeof buffer), 5000 - 2 * 2047);
  EXPECT_EQ(ReadRawData(connection, buffer, sizeof buffer), 0);
}

// The end of a message found wherever it lies against the receive ring's
// wrap: the dot, or the CR LF before it, on either side of the last index.
TEST_F(PumpTest, MessageEndIsFoundAcrossTheRingsWrap) {
  for (const std::string& preamble : {kTextPreamble, kRawPreamble}) {
    for (int k = -4; k <= 4; ++k) {
      testsupport::RemoveMailbox();
      Peer peer(1024);
      peer.Feed(preamble);
      peer.Replies();
      Connection* connection = peer.record();
      int length = connection->receiveSize - connection->receiveHead + k;
      std::string text;
      while (length - static_cast<int>(text.size()) > 82) text += std::string(80, 'x') + "\r\n";
      text += std::string(static_cast<std::size_t>(length) - text.size() - 2, 'y') + "\r\n";
      peer.Feed(text + ".\r\nNOOP\r\n");
      EXPECT_EQ(peer.Replies(), kOk + kNoopOk) << preamble << k;
      EXPECT_EQ(testsupport::MailboxMessages(), std::vector<std::string>{text}) << preamble << k;
    }
  }
}

TEST_F(PumpTest, EditedLineThatFillsTheRingIsTakenAsAnOverlongLine) {
  Peer peer(1024);
  std::string edits;
  for (int i = 0; i < 3000; ++i) edits += "a\x08";
  peer.Feed(edits + "\r\nNOOP\r\n");
  EXPECT_EQ(peer.Replies(), kUnrecognized + kNoopOk);
}

TEST_F(PumpTest, FullRingPausesReadingUntilThePumpFreesRoom) {
  Peer peer(1024);
  Connection* connection = peer.record();
  std::string flood(3 * connection->receiveSize, 'f');
  testsupport::WriteAll(peer.descriptor(), flood.data(), flood.size());
  for (;;) {
    int n = FillReceiveRing(connection);
    ASSERT_GT(n, 0);
    if (connection->readPaused) break;
  }
  EXPECT_EQ(ReceiveWaiting(connection), connection->receiveSize - 1);
  EXPECT_EQ(ReceiveFree(connection), 0);
  // A fill with no room reads nothing and hands the waiting bytes to the pump.
  EXPECT_EQ(FillReceiveRing(connection), connection->receiveSize - 1);
  InputPump(connection);
  EXPECT_EQ(connection->readPaused, 0);
  EXPECT_LT(ReceiveWaiting(connection), LINE_BUFFER_SIZE);
  EXPECT_EQ(peer.Replies(), kUnrecognized);
}

// A spool the disk could not take whole is refused and kept, in both forms,
// and the connection's next message goes through.
TEST_F(PumpTest, ShortSpoolIsRefusedNotDelivered) {
  for (const std::string& preamble : {kTextPreamble, kRawPreamble}) {
    testsupport::RemoveMailbox();
    Peer peer;
    peer.Feed(preamble);
    peer.Replies();
    platform::SetWriteLimitForTest(10);
    peer.Feed(std::string(3000, 's') + "\r\n.\r\n");
    platform::SetWriteLimitForTest(-1);
    EXPECT_EQ(peer.Replies(),
              "451 Error opening the mail I recorded from you. Try to re-send later.\r\n")
        << preamble;
    EXPECT_EQ(testsupport::MailboxBytes(), "");
    ASSERT_EQ(testsupport::SpoolFiles().size(), 1u);
    peer.Feed("DATA\r\nsecond\r\n.\r\n");
    EXPECT_NE(peer.Replies().find("\r\n250 Ok\r\n"), std::string::npos);
    EXPECT_EQ(testsupport::MailboxMessages(), std::vector<std::string>{"second\r\n"});
    for (const std::string& name : testsupport::SpoolFiles()) std::remove(name.c_str());
  }
}

TEST_F(PumpTest, ShortSpoolOfAClosingConnectionIsKept) {
  Peer peer;
  peer.Feed(kTextPreamble);
  // The layer buffers the line; the failure comes at the spool's close.
  platform::SetWriteLimitForTest(0);
  peer.Feed("lost\r\n");
  ConnectionClose(peer.record());
  platform::SetWriteLimitForTest(-1);
  EXPECT_EQ(testsupport::MailboxBytes(), "");
  std::vector<std::string> left = testsupport::SpoolFiles();
  ASSERT_EQ(left.size(), 1u);
  std::remove(left[0].c_str());
}

// A client that sends without reading: once the send ring cannot take the
// largest reply, the connection is held back (not read, nothing dispatched);
// each write-ready event that makes room resumes it, and no reply is lost.
TEST_F(PumpTest, ClientThatDoesNotReadIsHeldBackAndLosesNoReply) {
  std::string one;
  {
    Peer reference;
    reference.Feed("HELP\r\nHELP DATA\r\n");
    one = reference.Replies();
  }
  ASSERT_FALSE(one.empty());
  Peer peer;
  const int small = 4096;
  ASSERT_EQ(platform::setsockopt(peer.socket(), platform::SOL_SOCKET, platform::SO_SNDBUF,
                                 reinterpret_cast<const char*>(&small), sizeof small),
            0);
  const int count = 300;
  std::string lines;
  for (int i = 0; i < count; ++i) lines += "HELP\r\nHELP DATA\r\n";
  peer.Feed(lines);
  Connection* connection = peer.record();
  ASSERT_EQ(connection->holdReasons, HOLD_SEND_ROOM);
  EXPECT_LT(SendFree(connection), LARGEST_REPLY_BYTES);

  std::string wanted;
  for (int i = 0; i < count; ++i) wanted += one;
  std::string got;
  // What the socket window does at each write-ready event while the client
  // reads at last, and at the read events once reading resumes.
  for (int round = 0; round < 100000 && got.size() < wanted.size(); ++round) {
    got += peer.Replies();
    FlushSendRing(connection);
    ReleaseSendRoomHold(connection);
    peer.Feed("");
  }
  // Compared whole but not printed: thousands of lines.
  EXPECT_EQ(got.size(), wanted.size());
  EXPECT_TRUE(got == wanted);
  EXPECT_EQ(connection->holdReasons, 0);
  peer.Feed("NOOP\r\n");
  EXPECT_EQ(peer.Replies(), kNoopOk);
}

// The largest reply one line can queue is bounded as reply.h says: no
// catalogue reply has more lines than the bound counts, and the one line
// answered by two replies (HELP and a topic) stays within the total.
TEST(ReplyBound, CatalogueRepliesFitTheLargestReply) {
  testsupport::PrepareEngine();
  constexpr int kReplyTexts[][2] = {{300, 331}, {500, 521}};
  for (const auto& range : kReplyTexts) {
    for (int id = range[0]; id <= range[1]; ++id) {
      char text[REPLY_TEXT_SIZE];
      int length = LoadText(id, text, sizeof text);
      int lines = 1 + static_cast<int>(std::count(text, text + length, '\n'));
      EXPECT_LE(lines, REPLY_LINES_LIMIT) << id;
    }
  }
  for (const char* topic : {"", " helo", " mail", " data", " debug", " nosuch"}) {
    Peer peer;
    peer.Feed(std::string("HELP") + topic + "\r\n");
    EXPECT_LE(static_cast<int>(peer.Replies().size()), LARGEST_REPLY_BYTES) << topic;
  }
}

// Delivery fails (the mailbox's folder does not exist), so it raises an
// alert, and the alert's box runs `insideBox`.
class ReentryTest : public PumpTest {
 protected:
  void SetUp() override {
    PumpTest::SetUp();
    operator_.Activate();
    savedMailPath_ = mailPath;
    std::string missing = testsupport::MailboxPath() + ".missing/mail.txt";
    std::snprintf(mailPath, MAIL_PATH_SIZE, "%s", missing.c_str());
  }
  void TearDown() override {
    std::snprintf(mailPath, MAIL_PATH_SIZE, "%s", savedMailPath_.c_str());
    platform::UseConsoleOperator();
    PumpTest::TearDown();
  }
  testsupport::ScriptedOperator operator_;
  std::string savedMailPath_;
};

const std::string kMailboxRefused = "451 Error opening Mail file. Try to re-send later.\r\n";

TEST_F(ReentryTest, ConnectionClosedInsideTheAlertIsNotTouchedAgain) {
  for (const std::string& preamble : {kTextPreamble, kRawPreamble}) {
    Peer peer;
    peer.Feed(preamble);
    peer.Replies();
    Connection* connection = peer.record();
    operator_.insideBox = [connection] { ConnectionClose(connection); };
    peer.Feed("abc\r\n.\r\nNOOP\r\n");
    EXPECT_TRUE(peer.Gone());
    EXPECT_EQ(peer.Replies(), kMailboxRefused) << preamble;
  }
  EXPECT_EQ(operator_.boxes, 2);
}

TEST_F(ReentryTest, NestedPumpOfAnotherConnectionDoesNotDisturbThisOne) {
  for (const std::string& preamble : {kTextPreamble, kRawPreamble}) {
    Peer peer;
    Peer other;
    peer.Feed(preamble);
    peer.Replies();
    // The nested pump overwrites the shared line buffer and sets the
    // shared quit flag; the outer pump must still answer what follows.
    operator_.insideBox = [&other] { other.Feed("HELP QUIT\r\nQUIT\r\n"); };
    peer.Feed("abc\r\n.\r\nNOOP\r\nRSET\r\n");
    EXPECT_EQ(peer.Replies(), kMailboxRefused + kNoopOk + "250 Reset State\r\n") << preamble;
    EXPECT_TRUE(other.Gone());
    EXPECT_NE(other.Replies().find("221 tavrin.test closing connection. Goodbye!\r\n"),
              std::string::npos);
  }
}

// The 8BITMIME message's last chunk went into its own spool before the
// delivery; a message this client begins inside that delivery's alert must
// not get it (nor whatever the nested pump left in the shared buffer).
TEST_F(ReentryTest, MessageBegunInsideTheAlertGetsNothingOfTheLastOne) {
  Peer peer;
  peer.Feed(kRawPreamble);
  peer.Replies();
  bool begun = false;
  operator_.insideBox = [&] {
    if (begun) return;
    begun = true;
    std::snprintf(mailPath, MAIL_PATH_SIZE, "%s", savedMailPath_.c_str());
    peer.Feed("DATA\r\nxyz\r\n");
  };
  peer.Feed("abc\r\n.\r\n");
  peer.Feed(".\r\n");
  EXPECT_EQ(
      peer.Replies(),
      kMailboxRefused + "354 Enter 8BITMIME message, terminate with '<LF>.<CR><LF>'.\r\n" + kOk);
  EXPECT_EQ(testsupport::MailboxMessages(), std::vector<std::string>{"xyz\r\n"});
  for (const std::string& name : testsupport::SpoolFiles()) std::remove(name.c_str());
}

TEST_F(ReentryTest, CloseDeliversThePartialMessageAfterUnlinkingTheRecord) {
  Peer peer;
  peer.Feed(kTextPreamble + "partial\r\n");
  platform::SOCKET socket = peer.socket();
  Connection* connection = peer.record();
  bool foundInsideBox = true;
  operator_.insideBox = [&] {
    foundInsideBox = ConnectionFind(socket) != nullptr;
    EXPECT_EQ(ConnectionClose(connection), 0);  // a second close does nothing
  };
  EXPECT_EQ(ConnectionClose(connection), 0);
  EXPECT_FALSE(foundInsideBox);
  EXPECT_EQ(operator_.boxes, 1);
  EXPECT_TRUE(peer.Gone());
}

}  // namespace
