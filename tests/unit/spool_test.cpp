// The spool file and the record's envelope lines, through real files in a
// private folder and the console operator's log list.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "engine/connection.h"
#include "engine/globals.h"
#include "engine/pump.h"
#include "platform/files.h"
#include "store/spool.h"
#include "support/store_support.h"

namespace {

using namespace testsupport;

// "Fri, 17 Dec 93 09:22:05 EST": the record's time stamp, zone name optional.
const char* const STAMP =
    "[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}( [^\r\n]*)?";

// Puts a backslash before each regex metacharacter, so the text matches only itself inside a
// pattern: "a.b" becomes "a\.b", while "<abc>" comes back unchanged. In the replacement, $& stands
// for the character that was matched.
std::string Escape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareOperatorWindow();
    // The host name and mail path are globals shared by the whole process. Writing them before
    // each test keeps a value set by one test, such as the longest host name below, from reaching
    // the next.
    std::snprintf(localHostName, sizeof localHostName, "%s", "tavrin.test");
    std::snprintf(mailPath, sizeof mailPath, "%s", "mail.txt");
    connection = link.connection();
  }

  // Fills the envelope directly, without MAIL or RCPT commands. Text longer than a field is cut
  // silently by snprintf, so call this before Header(), which writes the fields out.
  void SetEnvelope(const std::string& sender, const std::string& recipient) {
    std::snprintf(connection->sender, sizeof connection->sender, "%s", sender.c_str());
    std::snprintf(connection->recipient, sizeof connection->recipient, "%s", recipient.c_str());
  }

  // The spool's bytes after CreateSpool and WriteEnvelopeHeader.
  std::string Header() {
    // The body is empty, so the file holds the envelope lines alone and a test can match it from
    // first byte to last.
    MakeSpool(connection, "");
    return ReadFile(connection->spoolName);
  }

  // Members are destroyed in reverse order, so the link goes while its folder still exists. Keep
  // the folder declared first.
  WorkingFolder folder;
  ClientLink link;
  Connection* connection = nullptr;
};

TEST_F(SpoolTest, RecordLinesForSenderAndRecipient) {
  SetEnvelope("<abc>", "<def>");
  std::snprintf(connection->peerName, sizeof connection->peerName, "%s", "client.example");
  const std::string expected = "\r\nFrom <abc> " + std::string(STAMP) +
                               "\r\nX-Envelope-To: <def>\r\nReturn-Path: <abc>\r\n"
                               "Received: from client\\.example \\[127\\.0\\.0\\.1\\] by "
                               "tavrin\\.test \\(1\\.61/TAVRIN\\)\r\n";
  const std::string header = Header();
  // regex_match must consume the whole text, so a stray byte before, between or after the four
  // lines fails the test.
  EXPECT_TRUE(std::regex_match(header, std::regex(expected))) << header;
  EXPECT_EQ(connection->spoolWriteFailed, 0);
}

TEST_F(SpoolTest, NoRecipientGivesAnEmptyEnvelopeTo) {
  SetEnvelope("<abc>", "");
  EXPECT_NE(Header().find("\r\nX-Envelope-To: \r\nReturn-Path: <abc>\r\n"), std::string::npos);
}

TEST_F(SpoolTest, EightBitBodyChangesTheTraceComment) {
  SetEnvelope("<abc>", "<def>");
  connection->options |= OPTION_EIGHT_BIT_BODY;
  const std::string header = Header();
  EXPECT_NE(header.find(" by tavrin.test (1.0/TAVRIN/8BITMIME)\r\n"), std::string::npos) << header;
  // Together with the check above, this shows that the 8-bit comment replaces the usual one
  // instead of being added to it.
  EXPECT_EQ(header.find("1.61"), std::string::npos);
}

TEST_F(SpoolTest, LongestValuesAreWrittenWhole) {
  // 1 + 125 + 1 gives 127 characters, 128 bytes with the terminator. If the field were smaller,
  // SetEnvelope would cut the value and the match below would fail.
  const std::string sender = "<" + std::string(125, 's') + ">";
  const std::string recipient = "<" + std::string(125, 'r') + ">";
  const std::string peer(PEER_NAME_SIZE - 1, 'p');
  const std::string host(HOST_NAME_SIZE - 1, 'h');
  ASSERT_EQ(sender.size(), 127u);
  SetEnvelope(sender, recipient);
  std::snprintf(connection->peerName, sizeof connection->peerName, "%s", peer.c_str());
  std::snprintf(localHostName, sizeof localHostName, "%s", host.c_str());
  const std::string expected = "\r\nFrom " + Escape(sender) + " " + STAMP +
                               "\r\nX-Envelope-To: " + Escape(recipient) +
                               "\r\nReturn-Path: " + Escape(sender) + "\r\nReceived: from " + peer +
                               " \\[127\\.0\\.0\\.1\\] by " + host + " \\(1\\.61/TAVRIN\\)\r\n";
  const std::string header = Header();
  EXPECT_TRUE(std::regex_match(header, std::regex(expected))) << header;
  // The list itself keeps 127 characters of a line; the line is added whole.
  EXPECT_TRUE(LogHas("Message from: " + sender.substr(0, 100)));
}

TEST_F(SpoolTest, MessageLineGoesToTheLogWithoutStampWhateverTheLevel) {
  logThreshold = 3;  // drops every event
  SetEnvelope("<abc>", "<def>");
  // Called only for the log line it causes; the returned text is not needed.
  Header();
  const auto lines = LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Message from: <abc>  to: <def>");
}

TEST_F(SpoolTest, SpoolIsNewUniqueAndHeldExclusively) {
  char first[SPOOL_NAME_SIZE];
  char second[SPOOL_NAME_SIZE];
  // Both spools stay open together, so the second call has to find a name other than the first.
  const platform::HFILE a = CreateSpool(first);
  const platform::HFILE b = CreateSpool(second);
  ASSERT_NE(a, platform::HFILE_ERROR);
  ASSERT_NE(b, platform::HFILE_ERROR);
  EXPECT_STRNE(first, second);
  for (const char* name : {first, second}) {
    EXPECT_NE(std::strstr(name, "TAVRIN"), nullptr) << name;
    EXPECT_EQ(std::strchr(name, ' '), nullptr) << name;
    EXPECT_LT(std::strlen(name), static_cast<std::size_t>(SPOOL_NAME_SIZE));
    // CreateSpool itself writes nothing; the envelope lines are a separate step.
    EXPECT_EQ(FileSize(name), 0);
  }
  platform::OFSTRUCT info;
  // This has to run before the handle is closed, because the refusal comes from the first open
  // still being held.
  EXPECT_EQ(platform::OpenFile(first, &info, platform::OF_READ | platform::OF_SHARE_DENY_WRITE),
            platform::HFILE_ERROR);
  platform::_lclose(a);
  platform::_lclose(b);
  // Closing the handles leaves both files in the folder.
  EXPECT_EQ(SpoolFiles().size(), 2u);
}

TEST_F(SpoolTest, VanishedFolderMakesNoSpool) {
  folder.Vanish();
  char name[SPOOL_NAME_SIZE];
  EXPECT_EQ(CreateSpool(name), platform::HFILE_ERROR);
  // The folder has to be back before its spools can be listed.
  folder.Reappear();
  EXPECT_TRUE(SpoolFiles().empty());
}

TEST_F(SpoolTest, UnwritableFolderMakesNoSpool) {
  if (RunningAsRoot()) GTEST_SKIP() << "the superuser writes anywhere";
  folder.MakeUnwritable();
  char name[SPOOL_NAME_SIZE];
  EXPECT_EQ(CreateSpool(name), platform::HFILE_ERROR);
  EXPECT_TRUE(SpoolFiles().empty());
}

// The DATA handler's part, through the pump: 451/310 while no spool can be
// made (the sender stays, DATA may be tried again), then 354 and a spool
// holding the envelope lines.
TEST_F(SpoolTest, DataOpensTheSpoolOrRefuses) {
  ASSERT_TRUE(link.Feed("MAIL FROM:<abc>\r\n"));
  // Takes the reply to MAIL, so that the next comparison sees the 451 line alone.
  link.Replies("250 <abc> Sender Ok\r\n");
  folder.Vanish();
  ASSERT_TRUE(link.Feed("DATA\r\n"));
  const std::string refused = "451 Can't open a temporary file for your message.\r\n";
  EXPECT_EQ(link.Replies(refused), refused);
  EXPECT_EQ(connection->spoolFile, platform::HFILE_ERROR);
  folder.Reappear();
  ASSERT_TRUE(link.Feed("DATA\r\n"));
  const std::string enter = "354 Enter mail, terminate with '.' alone on a line\r\n";
  EXPECT_EQ(link.Replies(enter), enter);
  ASSERT_NE(connection->spoolFile, platform::HFILE_ERROR);
  // Exactly one file: the refused DATA left none behind.
  ASSERT_EQ(SpoolFiles().size(), 1u);
  // The sender dates from before the refusal, and the recipient is empty because no RCPT was sent.
  EXPECT_TRUE(LogHas("Message from: <abc>  to: "));
}

}  // namespace
