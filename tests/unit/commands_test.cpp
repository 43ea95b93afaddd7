// The command handlers as dialogues: each step's line and the exact reply
// bytes a client sees, then the record's state where the reply cannot show it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/commands.h"
#include "engine/connection.h"
#include "support/engine_peer.h"

namespace {

using testsupport::Peer;

// The line is sent as it stands, so it carries its own line ending and may hold several lines. The
// reply is everything the client receives for it.
struct Step {
  std::string line;
  std::string reply;
};

// The steps share one peer, so each starts from the state the previous one left. A failed
// ASSERT_EQ returns from this helper only; the calling test carries on with its next statement.
void RunDialogue(Peer& peer, const std::vector<Step>& steps, const char* name = "") {
  for (const Step& step : steps) {
    peer.Feed(step.line);
    ASSERT_EQ(peer.Replies(), step.reply) << name << ": " << step.line;
  }
}

const std::string kUnrecognized = "500 Command unrecognized.\r\n";
const std::string kSyntax = "501 Syntax Error\r\n";
const std::string kEnterMail = "354 Enter mail, terminate with '.' alone on a line\r\n";
const std::string kEnter8Bit = "354 Enter 8BITMIME message, terminate with '<LF>.<CR><LF>'.\r\n";
// In a reply of several lines a hyphen after the code announces another line, and a blank marks
// the last. An extension added at the end would need the 8BITMIME line changed to a hyphen.
const std::string kExtensions =
    "250-HELP\r\n250-VERB\r\n250-ONEX\r\n250-MULT\r\n250-EXPN\r\n250-TICK\r\n250-XWIN3\r\n"
    "250 8BITMIME\r\n";

// "EHLO x" and its whole reply, where a dialogue needs the extended hello.
Step EhloX() {
  // The name x differs from the peer's client.example, which selects this wording of the greeting.
  return {"EHLO x\r\n",
          "250-tavrin.test Hello client.example, why do you call yourself x? Extended:\r\n" +
              kExtensions};
}

// The mailbox is removed before each test as well as after it, so that one left by an interrupted
// run cannot add messages to the counts.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::PrepareEngine();
    testsupport::RemoveMailbox();
  }
  void TearDown() override { testsupport::RemoveMailbox(); }
};

// The order of the steps matters. RSET stands between the sender commands because a second sender
// would get 503, and DATA follows SOML because it needs a sender. The lone dot ends an empty
// message. The replies also show paths folded to lower case.
TEST_F(CommandsTest, EveryCommandWordInMixedCase) {
  Peer peer;
  RunDialogue(peer, {
                        {"hElO client.example\r\n",
                         "250 tavrin.test Hello client.example, pleased to meet you\r\n"},
                        {"VeRb\r\n", "200 Verbose mode. I wish I knew what that meant.\r\n"},
                        {"oNeX\r\n", "200 Only one transaction? I don't really care.\r\n"},
                        {"MuLt\r\n", "250 Ok\r\n"},
                        {"TiCk\r\n", "250 Ok\r\n"},
                        {"NoOp\r\n", "200 Ok\r\n"},
                        {"VrFy <a>\r\n", "250 I don't do that yet. Sorry. :(\r\n"},
                        {"ExPn <a>\r\n", "250 I don't do that yet. Sorry. :(\r\n"},
                        {"TuRn\r\n", kUnrecognized},
                        {"ShOwQ\r\n", "200 Huh? You think Im stupid or something?\r\n"},
                        {"DeBuG\r\n", "200 You expect to get away with such a prank?\r\n"},
                        {"XwIn3\r\n", "250 Another Brelk machine! Welcome!\r\n"},
                        {"RcPt To:<Bob@Example.ORG>\r\n", "250 <bob@example.org> Recipient Ok\r\n"},
                        {"MaIl FrOm:<Ann@Example.ORG>\r\n", "250 <ann@example.org> Sender Ok\r\n"},
                        {"rSeT\r\n", "250 Reset State\r\n"},
                        {"SeNd FROM:<a>\r\n", "250 <a> Sender Ok\r\n"},
                        {"RSET\r\n", "250 Reset State\r\n"},
                        {"sAmL FROM:<a>\r\n", "250 <a> Sender Ok\r\n"},
                        {"RSET\r\n", "250 Reset State\r\n"},
                        {"SoMl FROM:<a>\r\n", "250 <a> Sender Ok\r\n"},
                        {"DaTa\r\n", kEnterMail},
                        {".\r\n", "250 Ok\r\n"},
                        {"EhLo\r\n",
                         "250-tavrin.test Hello client.example, why do you wish to remain "
                         "anonymous? Extended:\r\n" +
                             kExtensions},
                    });
  peer.Feed("HeLp\r\n");
  // Only the first line is compared, at position 0; the catalogue tests check parts of the help
  // text itself.
  EXPECT_EQ(peer.Replies().rfind("214-Commands:\r\n", 0), 0u);
  // QUIT has to be the last command, since it closes the connection.
  peer.Feed("QuIt\r\n");
  EXPECT_EQ(peer.Replies(), "221 tavrin.test closing connection. Goodbye!\r\n");
  EXPECT_TRUE(peer.Gone());
}

// HELO and EHLO each have three answers: for the peer's own name in any case, for another name,
// and for none. All six are asked of one peer, which shows that a greeting may be repeated.
TEST_F(CommandsTest, HeloAndEhloBranches) {
  Peer peer;
  RunDialogue(
      peer, {
                {"HELO CLIENT.Example\r\n",
                 "250 tavrin.test Hello client.example, pleased to meet you\r\n"},
                {"HELO other.host\r\n",
                 "250 tavrin.test Hello client.example, why do insist on calling yourself "
                 "other.host?\r\n"},
                {"HELO\r\n",
                 "250 tavrin.test Hello client.example, why do you wish to remain anonymous?\r\n"},
                {"EHLO Client.Example\r\n",
                 "250-tavrin.test Hello client.example, I do ESMTP\r\n" + kExtensions},
                {"EHLO other.host\r\n",
                 "250-tavrin.test Hello client.example, why do you call yourself other.host? "
                 "Extended:\r\n" +
                     kExtensions},
                {"EHLO\r\n",
                 "250-tavrin.test Hello client.example, why do you wish to remain anonymous? "
                 "Extended:\r\n" +
                     kExtensions},
            });
  EXPECT_TRUE(peer.record()->options & OPTION_EXTENDED_HELLO);
  // HELO keeps what EHLO set.
  peer.Feed("HELO x\r\n");
  // The answer is read and dropped, because only the option bit matters here.
  peer.Replies();
  EXPECT_TRUE(peer.record()->options & OPTION_EXTENDED_HELLO);
}

// An empty reply in a step means that the answer is not compared. A null sender stands for
// path120, whose text is built at run time.
struct BodyCase {
  const char* name;
  std::vector<Step> steps;
  const char* sender;
  bool eightBit;
};

TEST_F(CommandsTest, BodyParameter) {
  // The path has 1 + 118 + 1 = 120 characters. With the 14 of " BODY=8BITMIME" the argument
  // reaches 134, more than the 127 a stored path can have, and the last case expects the plain
  // reply without the eight-bit option.
  const std::string path120 = "<" + std::string(118, 'p') + ">";
  // After EHLO a parameter is split from the path, even one that has no effect such as SIZE=100.
  // Without EHLO, or after RSET has cleared it, the same text stays part of the sender and is
  // folded with it.
  const std::vector<BodyCase> cases = {
      {"8BITMIME after EHLO",
       {{"EHLO x\r\n", ""},
        {"MAIL FROM:<abc> BODY=8BITMIME\r\n", "250 <abc> Sender and 8BITMIME Ok.\r\n"},
        {"DATA\r\n", kEnter8Bit}},
       "<abc>",
       true},
      {"SIZE after EHLO",
       {{"EHLO x\r\n", ""},
        {"MAIL FROM:<abc> SIZE=100\r\n", "250 <abc> Sender Ok\r\n"},
        {"DATA\r\n", kEnterMail}},
       "<abc>",
       false},
      {"7BIT after EHLO",
       {{"EHLO x\r\n", ""}, {"MAIL FROM:<abc> BODY=7BIT\r\n", "250 <abc> Sender Ok\r\n"}},
       "<abc>",
       false},
      {"empty value after EHLO",
       {{"EHLO x\r\n", ""}, {"MAIL FROM:<abc> BODY=\r\n", "250 <abc> Sender Ok\r\n"}},
       "<abc>",
       false},
      {"no EHLO",
       {{"HELO x\r\n", ""},
        {"MAIL FROM:<abc> BODY=8BITMIME\r\n", "250 <abc> body=8bitmime Sender Ok\r\n"},
        {"DATA\r\n", kEnterMail}},
       "<abc> body=8bitmime",
       false},
      {"after RSET",
       {{"EHLO x\r\n", ""},
        {"RSET\r\n", "250 Reset State\r\n"},
        {"MAIL FROM:<abc> BODY=8BITMIME\r\n", "250 <abc> body=8bitmime Sender Ok\r\n"}},
       "<abc> body=8bitmime",
       false},
      {"120-character path",
       {{"EHLO x\r\n", ""},
        {"MAIL FROM:" + path120 + " BODY=8BITMIME\r\n", "250 " + path120 + " Sender Ok\r\n"}},
       nullptr,
       false},
  };
  for (const BodyCase& c : cases) {
    // A new peer for each case keeps one case's EHLO and sender out of the next.
    Peer peer;
    for (const Step& step : c.steps) {
      peer.Feed(step.line);
      // The reply is read even when it is not compared; otherwise it would stand in front of the
      // next step's reply.
      std::string replies = peer.Replies();
      if (step.reply.empty()) continue;  // the greeting is not what this test is about
      ASSERT_EQ(replies, step.reply) << c.name << ": " << step.line;
    }
    Connection* connection = peer.record();
    EXPECT_STREQ(connection->sender, c.sender != nullptr ? c.sender : path120.c_str()) << c.name;
    EXPECT_EQ((connection->options & OPTION_EIGHT_BIT_BODY) != 0, c.eightBit) << c.name;
  }
}

TEST_F(CommandsTest, SenderArgumentForms) {
  Peer peer;
  // The refused forms must leave no sender behind, or the last step would get 503 instead of 250.
  // A missing argument is answered with 500, a wrong or missing FROM with 501.
  RunDialogue(peer, {
                        {"MAIL <abc>\r\n", kSyntax},
                        {"MAIL TO:<abc>\r\n", kSyntax},
                        {"MAIL\r\n", kUnrecognized},
                        {"MAIL :<abc>\r\n", kSyntax},
                        {"MAIL FROM :<abc>\r\n", "250 <abc> Sender Ok\r\n"},
                    });
  EXPECT_STREQ(peer.record()->sender, "<abc>");

  // A second peer is needed because the first already has its sender.
  Peer tabs;
  RunDialogue(tabs, {{"MAIL \t FROM\t:\t<t>\r\n", "250 <t> Sender Ok\r\n"}});
  Peer empty;
  // An empty path is accepted, which gives the reply its two blanks. haveSender therefore tells
  // whether a sender was given; an empty sender string does not.
  RunDialogue(empty, {{"MAIL FROM:\r\n", "250  Sender Ok\r\n"}});
  EXPECT_EQ(empty.record()->haveSender, 1);
  EXPECT_STREQ(empty.record()->sender, "");
}

// The command kind is stored before either refusal, so it changes even when the sender does not.
// The check for an existing sender comes before the syntax check: "SAML <x>" gets 503 here, while
// the same malformed argument on a fresh peer gets 501.
TEST_F(CommandsTest, RefusedSenderCommandsStillChangeMailCommand) {
  Peer peer;
  RunDialogue(peer, {
                        {"MAIL FROM:<abc>\r\n", "250 <abc> Sender Ok\r\n"},
                        {"SEND FROM:<def>\r\n", "503 Sender already specified\r\n"},
                    });
  EXPECT_STREQ(peer.record()->sender, "<abc>");
  EXPECT_EQ(peer.record()->mailCommand, CMD_SEND);
  RunDialogue(peer, {{"SAML <x>\r\n", "503 Sender already specified\r\n"}});
  EXPECT_EQ(peer.record()->mailCommand, CMD_SAML);

  Peer fresh;
  RunDialogue(fresh, {{"SOML <x>\r\n", kSyntax}});
  EXPECT_EQ(fresh.record()->mailCommand, CMD_SOML);
  // The syntax error changed mailCommand but must not count as a sender.
  EXPECT_EQ(fresh.record()->haveSender, 0);
}

// A recipient is accepted before any sender, but only the last one given reaches the mailbox. The
// second DATA needs no new MAIL, because a finished message keeps its paths until the next sender
// command.
TEST_F(CommandsTest, RecipientsAndMessages) {
  Peer peer;
  RunDialogue(peer, {
                        {"DATA\r\n", "503 Need a valid MAIL command\r\n"},
                        {"RCPT\r\n", kUnrecognized},
                        {"RCPT FROM:<x>\r\n", kSyntax},
                        {"RCPT TO:<first>\r\n", "250 <first> Recipient Ok\r\n"},
                        {"MAIL FROM:<abc>\r\n", "250 <abc> Sender Ok\r\n"},
                        {"RCPT TO:<second>\r\n", "250 <second> Recipient Ok\r\n"},
                        {"DATA\r\n", kEnterMail},
                        {"one\r\n.\r\n", "250 Ok\r\n"},
                        // The same sender again, without a new MAIL.
                        {"DATA\r\n", kEnterMail},
                        {"two\r\n.\r\n", "250 Ok\r\n"},
                    });
  std::string mailbox = testsupport::MailboxBytes();
  EXPECT_EQ(mailbox.find("X-Envelope-To: <first>"), std::string::npos);
  // The line break in front pins the match to the start of a line, so the same words inside a
  // header or body do not count.
  EXPECT_NE(mailbox.find("\r\nFrom <abc> "), std::string::npos);
  // One search string over several lines checks their order as well as their presence.
  EXPECT_NE(mailbox.find("\r\nX-Envelope-To: <second>\r\nReturn-Path: <abc>\r\nReceived: "),
            std::string::npos);
  // The terminating dot line must not appear in the stored text.
  EXPECT_EQ(testsupport::MailboxMessages(), (std::vector<std::string>{"one\r\n", "two\r\n"}));
}

// A finished message ends its transaction: the next sender command starts
// a new one, as clients that reuse a connection without RSET expect.
TEST_F(CommandsTest, FinishedMessageEndsItsTransaction) {
  Peer peer;
  RunDialogue(peer, {
                        EhloX(),
                        {"MAIL FROM:<a> BODY=8BITMIME\r\n", "250 <a> Sender and 8BITMIME Ok.\r\n"},
                        {"RCPT TO:<b>\r\n", "250 <b> Recipient Ok\r\n"},
                        {"DATA\r\n", kEnter8Bit},
                        {"one\r\n.\r\n", "250 Ok\r\n"},
                        // A new sender, without RSET: a text message now.
                        {"MAIL FROM:<c>\r\n", "250 <c> Sender Ok\r\n"},
                    });
  // The dialogue is split here because the recipient can be seen empty only between the new MAIL
  // and the next RCPT.
  EXPECT_STREQ(peer.record()->recipient, "");
  // DATA now gets the plain prompt, so the eight-bit choice of the first message has ended with
  // its transaction. The extended hello has not, since the step for <f> still accepts
  // BODY=8BITMIME.
  RunDialogue(peer, {
                        // Before DATA a second sender is still one too many.
                        {"MAIL FROM:<d>\r\n", "503 Sender already specified\r\n"},
                        {"RCPT TO:<e>\r\n", "250 <e> Recipient Ok\r\n"},
                        {"DATA\r\n", kEnterMail},
                        {"two\r\n.\r\n", "250 Ok\r\n"},
                        // DATA again sends a further message to the same paths.
                        {"DATA\r\n", kEnterMail},
                        {"three\r\n.\r\n", "250 Ok\r\n"},
                        // The EHLO stays: BODY=8BITMIME works in the next one.
                        {"MAIL FROM:<f> BODY=8BITMIME\r\n", "250 <f> Sender and 8BITMIME Ok.\r\n"},
                    });
  EXPECT_EQ(peer.record()->mailCommand, CMD_MAIL);
  // Three bodies from two transactions: the second and third share the sender <c>.
  EXPECT_EQ(testsupport::MailboxMessages(),
            (std::vector<std::string>{"one\r\n", "two\r\n", "three\r\n"}));

  // A refused sender command after a finished message leaves no sender.
  Peer refused;
  // Compare the repeated DATA above, which succeeds. Here the refused MAIL has already ended the
  // finished transaction, so DATA finds no sender and gets 503.
  RunDialogue(refused, {
                           {"MAIL FROM:<a>\r\n", "250 <a> Sender Ok\r\n"},
                           {"DATA\r\n", kEnterMail},
                           {".\r\n", "250 Ok\r\n"},
                           {"MAIL\r\n", kUnrecognized},
                           {"DATA\r\n", "503 Need a valid MAIL command\r\n"},
                       });
  EXPECT_STREQ(refused.record()->sender, "");
}

// The command line is folded by its own kind: UTF-8 in A-Z only, other
// bytes over Windows-1252.
TEST_F(CommandsTest, PathsFoldByTheirKindOfText) {
  Peer peer;
  // C3 BC is valid UTF-8 and must pass unchanged; folded as Windows-1252, C3 would become E3 and
  // spoil the character. A lone DC before R is not valid UTF-8, so that line is folded as
  // Windows-1252 and DC becomes FC.
  RunDialogue(peer, {
                        {"MAIL FROM:<J\xC3\xBCRGEN@X>\r\n", "250 <j\xC3\xBCrgen@x> Sender Ok\r\n"},
                        {"RCPT TO:<J\xDCRGEN@X>\r\n", "250 <j\xFCrgen@x> Recipient Ok\r\n"},
                    });
  EXPECT_STREQ(peer.record()->sender, "<j\xC3\xBCrgen@x>");
}

TEST_F(CommandsTest, LongPathsAreCutTo127Characters) {
  Peer peer;
  // Of the 200 characters 127 are kept, and the reply repeats the cut path, not the one that was
  // sent.
  std::string path(200, 'q');
  // Both commands go out in one piece, so this also checks that they are answered one after the
  // other.
  peer.Feed("MAIL FROM:" + path + "\r\nRCPT TO:" + path + "\r\n");
  EXPECT_EQ(peer.Replies(), "250 " + path.substr(0, 127) + " Sender Ok\r\n250 " +
                                path.substr(0, 127) + " Recipient Ok\r\n");
  EXPECT_EQ(std::string(peer.record()->sender), path.substr(0, 127));
  EXPECT_EQ(std::string(peer.record()->recipient), path.substr(0, 127));
}

// DATA after RSET gets 503, which shows from the client's side that the sender is gone; the
// record's fields are then checked one by one.
TEST_F(CommandsTest, ResetClearsTheTransactionButNotTheMailCommand) {
  Peer peer;
  RunDialogue(peer, {
                        EhloX(),
                        {"SAML FROM:<a> BODY=8BITMIME\r\n", "250 <a> Sender and 8BITMIME Ok.\r\n"},
                        {"RCPT TO:<b>\r\n", "250 <b> Recipient Ok\r\n"},
                        {"RSET\r\n", "250 Reset State\r\n"},
                        {"DATA\r\n", "503 Need a valid MAIL command\r\n"},
                    });
  Connection* connection = peer.record();
  // Zero means that the extended hello is cleared along with the eight-bit choice, so a client has
  // to send EHLO again before BODY works.
  EXPECT_EQ(connection->options, 0);
  EXPECT_EQ(connection->haveSender, 0);
  EXPECT_STREQ(connection->sender, "");
  EXPECT_STREQ(connection->recipient, "");
  EXPECT_EQ(connection->mailCommand, CMD_SAML);
}

TEST_F(CommandsTest, QuitAnswersThenClosesAndLeavesTheRestUnread) {
  Peer peer;
  // The mark is taken after the peer has connected, so the log lines of the connection itself are
  // not counted.
  int mark = testsupport::LogCount();
  peer.Feed("NOOP\r\nQUIT\r\nNOOP\r\nHELP\r\n");
  // The NOOP and HELP behind QUIT arrive in the same piece and must get no answer.
  EXPECT_EQ(peer.Replies(), "200 Ok\r\n221 tavrin.test closing connection. Goodbye!\r\n");
  EXPECT_TRUE(peer.Gone());
  std::vector<std::string> log = testsupport::LogLinesSince(mark);
  // Index 3 is the answer to QUIT and index 4 the disconnection. Handling the commands after QUIT
  // would add lines and change the count.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[3], "<221 tavrin.test closing connection. Goodbye!");
  // The name is searched for within the line, since other text may stand before it.
  EXPECT_NE(log[4].find("> client.example Disconnected!"), std::string::npos) << log[4];
}

TEST_F(CommandsTest, DataWhenNoSpoolCanBeMade) {
  Peer peer;
  RunDialogue(peer, {{"MAIL FROM:<a>\r\n", "250 <a> Sender Ok\r\n"}});
  // Spools are made in the current folder: one that has been removed takes
  // no new file, whoever asks.
  std::filesystem::path here = std::filesystem::current_path();
  // The path is built from the absolute current directory, so it still names the folder after the
  // test has entered it.
  std::filesystem::path gone = here / "gone";
  std::filesystem::create_directory(gone);
  std::filesystem::current_path(gone);
  std::filesystem::remove(gone);
  peer.Feed("DATA\r\n");
  std::string reply = peer.Replies();
  // The test goes back before checking anything, because the second DATA below needs a folder that
  // can take a spool.
  std::filesystem::current_path(here);
  EXPECT_EQ(reply, "451 Can't open a temporary file for your message.\r\n");
  // The refusal leaves the connection reading commands, with no spool open and no spool name. If
  // inputMode stayed changed, the NOOP below would be taken as message text.
  EXPECT_EQ(peer.record()->inputMode, 0);
  EXPECT_EQ(peer.record()->spoolFile, -1);
  EXPECT_STREQ(peer.record()->spoolName, "");
  // The sender survives the failed DATA, so the next one succeeds without a new MAIL.
  RunDialogue(peer, {{"NOOP\r\n", "200 Ok\r\n"}, {"DATA\r\n", kEnterMail}});
}

}  // namespace
