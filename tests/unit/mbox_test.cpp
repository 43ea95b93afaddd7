// The mbox form's byte work: the From_ line, the spool's conversion (cut at
// every byte, and fed one byte at a time) and the separators before a record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "engine/connection.h"
#include "store/mbox.h"

namespace {

// Checks the conversion of spooled mail into mbox records, along with the From_ line, the
// separators and the recognition of an mbox head. Convert takes a spool through BeginMboxCopy,
// ConvertMboxChunk for each piece and FinishMboxCopy, in that order, with one MboxCopy carrying
// the state between pieces. The conversion tests put the two lines below before each body, and the
// expected records hold nothing of them.
constexpr char SPOOL_HEAD[] = "\r\nFrom <a@x> Fri, 18 Dec 26 18:14:23 UTC\r\n";

// The record the copy gives for the spool `head + body`, its pieces cut at
// the given positions.
std::string Convert(const std::string& spool, const std::vector<std::size_t>& cuts) {
  MboxCopy copy;
  BeginMboxCopy(&copy);
  std::string out;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  // The spool's size is the last end, so an empty cut list converts everything as one piece.
  ends.push_back(spool.size());
  for (std::size_t end : ends) {
    const int count = static_cast<int>(end - from);
    // The output can be longer than the piece, as quoting adds a '>', so the buffer is sized by
    // the limit and not by the count.
    std::vector<char> buffer(static_cast<std::size_t>(MboxChunkLimit(count)));
    const int made = ConvertMboxChunk(&copy, spool.data() + from, count, buffer.data());
    EXPECT_LE(made, MboxChunkLimit(count));
    out.append(buffer.data(), static_cast<std::size_t>(made));
    from = end;
  }
  char finish[MBOX_FINISH_MAX];
  // Finishing puts out what was still undecided, ends an unfinished line and adds the empty line:
  // "text\r" becomes "text\r\n\n", while an empty body gives just "\n".
  out.append(finish, static_cast<std::size_t>(FinishMboxCopy(&copy, finish)));
  return out;
}

struct ConversionCase {
  // Also becomes the test's name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::string body;      // behind the spool's two first lines
  std::string expected;  // the record behind its From_ line
};

// CRLF becomes LF, while a lone CR or LF stays, so "\r\r\n" leaves "\r\n". A line of any number of
// '>' followed by "From " gains one more '>'; a line starts after an LF, not after a lone CR.
const std::vector<ConversionCase> CONVERSIONS = {
    {"crlf_lines", "X-Envelope-To: <b>\r\nSubject: s\r\n\r\nbody\r\n",
     "X-Envelope-To: <b>\nSubject: s\n\nbody\n\n"},
    {"from_lines_quoted", "a\r\nFrom here\r\n>From there\r\n>>From x\r\n",
     "a\n>From here\n>>From there\n>>>From x\n\n"},
    {"not_quite_from", "Fro\r\nFrom\r\nFromage\r\n From x\r\n>Fromx\r\nFFrom y\r\n",
     "Fro\nFrom\nFromage\n From x\n>Fromx\nFFrom y\n\n"},
    {"from_not_at_line_start", "say From here\r\n", "say From here\n\n"},
    {"lone_cr_and_lf_stay", "a\rb\nc\r\r\nd\n\r\n", "a\rb\nc\r\nd\n\n\n"},
    {"from_after_lone_lf", "x\nFrom y\n", "x\n>From y\n\n"},
    {"from_after_lone_cr_is_no_line_start", "x\rFrom y\r\n", "x\rFrom y\n\n"},
    {"partial_without_line_end", "Subject: cut", "Subject: cut\n\n"},
    {"partial_ending_in_cr", "text\r", "text\r\n\n"},
    {"partial_ending_in_held_from", "x\r\nFrom", "x\nFrom\n\n"},
    {"empty_text", "", "\n"},
    {"cr_between_quotes_and_from", ">\r\nFrom a\r\n", ">\n>From a\n\n"},
    {"eight_bit_bytes", "\xfc\xe4\x80\r\n\x01\xff\r\n", "\xfc\xe4\x80\n\x01\xff\n\n"},
};

class MboxConversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(MboxConversion, SameRecordWhereverThePiecesAreCut) {
  const ConversionCase& c = GetParam();
  const std::string spool = SPOOL_HEAD + c.body;
  EXPECT_EQ(Convert(spool, {}), c.expected);
  // Both ends are included, so a cut at 0 gives an empty first piece and one at the size an empty
  // last piece.
  for (std::size_t cut = 0; cut <= spool.size(); ++cut) {
    SCOPED_TRACE(cut);
    ASSERT_EQ(Convert(spool, {cut}), c.expected);
  }
  std::vector<std::size_t> everyByte;
  // Starts at 1 and stops before the size, which Convert adds itself, so every piece is exactly
  // one byte.
  for (std::size_t i = 1; i < spool.size(); ++i) everyByte.push_back(i);
  EXPECT_EQ(Convert(spool, everyByte), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, MboxConversion, ::testing::ValuesIn(CONVERSIONS),
                         [](const auto& info) { return std::string(info.param.name); });

// The worst case for growth: every line a "From " line to quote.
TEST(MboxConversionBound, QuotedLinesStayWithinTheChunkLimit) {
  std::string body;
  while (body.size() < 4096) body += "From \n";
  const std::string spool = SPOOL_HEAD + body;
  std::string expected;
  // Each 6-byte line grows to 7: the body is 683 lines, 4098 bytes, and becomes 4781. The limit
  // itself is checked inside Convert for each piece.
  for (std::size_t i = 0; i < body.size() / 6; ++i) expected += ">From \n";
  EXPECT_EQ(Convert(spool, {100, 2148, 4000}), expected + "\n");
}

TEST(MboxFromLine, AddressFromTheSenderAndDateInAsctimeForm) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The line shows local time, so the zone is set to UTC above; otherwise the expected hour would
  // depend on the machine.
  const std::time_t accepted = 1797617061;  // Fri Dec 18 18:04:21 2026 UTC
  struct Case {
    const char* sender;
    const char* line;
  };
  // A leading '<' is dropped, the address ends at '>', and an empty one becomes MAILER-DAEMON.
  // Control and eight-bit bytes turn into '_' one by one, so the two-byte \xc3\xbc gives two
  // underscores.
  const Case cases[] = {
      {"<a@x>", "From a@x Fri Dec 18 18:04:21 2026\n"},
      {"<a@x", "From a@x Fri Dec 18 18:04:21 2026\n"},
      {"<a@x>junk", "From a@x Fri Dec 18 18:04:21 2026\n"},
      {"a@x", "From a@x Fri Dec 18 18:04:21 2026\n"},
      {"<>", "From MAILER-DAEMON Fri Dec 18 18:04:21 2026\n"},
      {"", "From MAILER-DAEMON Fri Dec 18 18:04:21 2026\n"},
      {"<j\xc3\xbcrgen b@x>", "From j__rgen_b@x Fri Dec 18 18:04:21 2026\n"},
      {"<a\tb\x7f>", "From a_b_ Fri Dec 18 18:04:21 2026\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender);
    char line[MBOX_FROM_LINE_SIZE];
    const int length = ComposeFromLine(line, c.sender, accepted);
    EXPECT_EQ(std::string(line, static_cast<std::size_t>(length)), c.line);
  }
  // The longest senders, 127 characters, with and without the bracket.
  for (const std::string& sender :
       {"<" + std::string(PATH_TEXT_SIZE - 2, 'x'), std::string(PATH_TEXT_SIZE - 1, 'y')}) {
    // Must hold the longest line: 5 for "From ", 127 of address, a space, 24 of date and the
    // newline, 158 characters.
    char line[MBOX_FROM_LINE_SIZE];
    const int length = ComposeFromLine(line, sender.c_str(), accepted);
    const std::string address = sender[0] == '<' ? sender.substr(1) : sender;
    EXPECT_EQ(std::string(line, static_cast<std::size_t>(length)),
              "From " + address + " Fri Dec 18 18:04:21 2026\n");
  }
  ::unsetenv("TZ");
  ::tzset();
}

TEST(MboxSeparators, WhatTheLastRecordLacks) {
  struct Case {
    std::string tail;
    int missing;
  };
  // A record should end in two LFs, and only LFs at the very end count: "\r\n" lacks one, "\n\r"
  // lacks both. An empty tail lacks none, as no record stands before it.
  const Case cases[] = {{"", 0},   {"\n\n", 0}, {"a\n", 1}, {"\r\n", 1},
                        {"\n", 1}, {"ab", 2},   {"a", 2},   {"\n\r", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    EXPECT_EQ(MissingSeparators(c.tail.data(), static_cast<int>(c.tail.size())), c.missing);
  }
}

TEST(MboxHead, BeginsWithAFromLine) {
  // The five bytes "From " must stand at the very start, so a spool's leading CRLF or a quoted
  // line does not match.
  EXPECT_TRUE(BeginsLikeMbox("From a", 6));
  EXPECT_TRUE(BeginsLikeMbox("From ", 5));
  EXPECT_FALSE(BeginsLikeMbox("From", 4));
  EXPECT_FALSE(BeginsLikeMbox("\r\nFrom", 6));
  EXPECT_FALSE(BeginsLikeMbox(">From ", 6));
}

}  // namespace
