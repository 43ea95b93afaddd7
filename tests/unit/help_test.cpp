// HELP: the command list or one command's text as continuation lines, closed
// by the line naming the topic in capitals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/engine_peer.h"

namespace {

using testsupport::Peer;

// Feeds HELP lines to a new test peer and compares the replies as raw text, line endings included.
// Each test first calls PrepareEngine, then Help, which returns what one line brought back.
// Expected replies are put together from a body, whose lines start with "214-", and the last line
// made by Closing. The command list below is the body both for the topic "help" and for lines that
// name no known topic.
const std::string kCommandList =
    "214-Commands:\r\n"
    "214-    HELO    EHLO    VERB    ONEX    MULT    MAIL\r\n"
    "214-    RCPT    DATA    RSET    VRFY    EXPN    XWIN3\r\n"
    "214-    SEND    SAML    SOML    TURN    NOOP    QUIT\r\n"
    "214-    TICK    SHOWQ   DEBUG\r\n"
    "214-For more info use 'HELP <topic>'.\r\n";

// The space after 214, where the other lines have a hyphen, marks the last line of a multi-line
// SMTP reply. The word goes in unchanged, so callers pass it in capitals: "MAIL" gives "214 End of
// MAIL info".
std::string Closing(const std::string& word) { return "214 End of " + word + " info\r\n"; }

// Each call has a Peer of its own, so no reply or session state carries over from one line to the
// next. Nothing is appended here: the caller's line must bring its own CRLF.
std::string Help(const std::string& line) {
  Peer peer;
  peer.Feed(line);
  return peer.Replies();
}

struct TopicCase {
  std::string topic;
  std::string text;  // the help text's lines, as reply lines
  // Kept apart from the text because VRFY and EXPN share one text but close with their own names.
  std::string closingWord;
};

TEST(Help, EveryTopic) {
  testsupport::PrepareEngine();
  const std::string vrfy =
      "214-VRFY/EXPN\r\n214-    I am supposed to tell you if addresses are valid for me.\r\n"
      "214-     But I lie in my current version, I like everyone.\r\n";
  // Topics are in lower case and closing words in capitals, so a reply that merely echoed the
  // typed word would fail.
  const std::vector<TopicCase> cases = {
      {"helo",
       "214-HELO <hostname>\r\n214-    Lets you identify yourself to me. I really don't care though.\r\n",
       "HELO"},
      {"ehlo",
       "214-EHLO <hostname>\r\n214-    Identifies yourself, and tells me to use the ESMTP extensions.\r\n",
       "EHLO"},
      {"verb", "214-VERB\r\n214-    I  don't implement this command yet\r\n", "VERB"},
      {"onex", "214-ONEX\r\n214-    Tells me that you only want to do one transaction.\r\n",
       "ONEX"},
      {"mult", "214-MULT\r\n214-    Tells me you want to do multiple trasactions.\r\n", "MULT"},
      {"mail",
       "214-MAIL FROM:<sender>\r\n214-    Specify sender. Only used once.\r\n"
       "214-    If you used EHLO, you can add a ' BODY=8BITMIME' to the end.\r\n"
       "214-    Example:\r\n214-        MAIL FROM: <someone@example.org> BODY=8BITMIME\r\n",
       "MAIL"},
      {"rcpt",
       "214-RCPT TO:<recipient>\r\n214-    Specify receiver. Can be used a number of times. Example:\r\n"
       "214-        RCPT TO:<postmaster@example.org>\r\n",
       "RCPT"},
      {"data",
       "214-DATA\r\n214-    Tells me that a mail message follows, terminated by a .{CR/LF}.\r\n"
       "214-     DATA{CR/LF}\r\n214-     Message{CR/LF}\r\n214-     .{CR/LF}\r\n",
       "DATA"},
      {"rset", "214-RSET\r\n214-    Resets my current State (I forget what you've told me).\r\n",
       "RSET"},
      {"vrfy", vrfy, "VRFY"},
      {"expn", vrfy, "EXPN"},
      {"noop", "214-NOOP\r\n214-    I get to twiddle my thumbs!\r\n", "NOOP"},
      {"quit", "214-QUIT\r\n214-    I say goodbye. Then I crudely hang up.\r\n", "QUIT"},
      {"tick",
       "214-TICK\r\n214-    A nasty little blood sucking parasite\r\n214-    Er.. I mean, kinda like a NOOP\r\n",
       "TICK"},
      {"turn",
       "214-TURN\r\n214-    I am supposed to switch to SMTP client mode.\r\n"
       "214-    But I don't in my current incantation.\r\n",
       "TURN"},
      {"send", "214-SEND FROM:<sender>\r\n214-    Send a message to the recipient's screen.\r\n",
       "SEND"},
      {"saml", "214-SAML FROM:<sender>\r\n214-    SEND and MAIL the recipient.\r\n", "SAML"},
      {"soml", "214-SOML FROM:<sender>\r\n214-    SEND or MAIL the recipient.\r\n", "SOML"},
      {"xwin3", "214-XWIN3\r\n214-    I notice that you are another MSWindows SMTP client.\r\n",
       "XWIN3"},
      {"showq", "214-SHOWQ\r\n214-    My IQ is higher than your IQ, obviously.\r\n", "SHOWQ"},
      {"debug",
       "214-DEBUG\r\n214-    I don't have any bugs. So there. ;P\r\n"
       "214-    If I did, you would have to contact the author.\r\n214-    <author@example.org>\r\n",
       "DEBUG"},
      {"help", kCommandList, "HELP"},
  };
  for (const TopicCase& c : cases) {
    EXPECT_EQ(Help("HELP " + c.topic + "\r\n"), c.text + Closing(c.closingWord)) << c.topic;
  }
}

TEST(Help, TopicInCapitalsGivesTheSameAnswer) {
  testsupport::PrepareEngine();
  // Equality alone would also hold if both lines fell back to the command list; the next check
  // rules that out, since the list closes with HELP and not MAIL.
  EXPECT_EQ(Help("HELP MAIL\r\n"), Help("help mail\r\n"));
  EXPECT_NE(Help("HELP MAIL\r\n").find(Closing("MAIL")), std::string::npos);
}

TEST(Help, NoTopicOrAnUnknownOneGivesTheCommandList) {
  testsupport::PrepareEngine();
  // The topic must match exactly after one space: a second space before it or a space behind it
  // makes even MAIL unknown.
  for (const char* line :
       {"HELP\r\n", "HELP FOO\r\n", "HELP  MAIL\r\n", "HELP \r\n", "HELP mail \r\n"}) {
    EXPECT_EQ(Help(line), kCommandList + Closing("HELP")) << line;
  }
}

TEST(Help, DebugHasFourContinuationLines) {
  testsupport::PrepareEngine();
  std::string reply = Help("HELP DEBUG\r\n");
  std::vector<std::string> lines;
  // Stepping past the CRLF by two keeps line endings out of the pieces, and the reply's last CRLF
  // brings start to the size, so no empty piece follows.
  for (std::size_t start = 0; start < reply.size();) {
    std::size_t end = reply.find("\r\n", start);
    lines.push_back(reply.substr(start, end - start));
    start = end + 2;
  }
  // Stops the test here on a wrong count, because the checks below index up to lines[4].
  ASSERT_EQ(lines.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(lines[i].substr(0, 4), "214-") << lines[i];
  EXPECT_EQ(lines[3], "214-    <author@example.org>");
  EXPECT_EQ(lines[4], "214 End of DEBUG info");
}

}  // namespace
