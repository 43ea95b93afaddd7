// The message catalogue and the fixed texts, byte for byte, and the look-up's
// contract: the cut to capacity - 1, nothing for a number without text.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "engine/catalogue.h"

namespace {

struct NumberedText {
  int id;
  const char* text;
};

// The message catalogue and the foundation's fixed texts, as they must read.
const NumberedText kTexts[] = {
    {300, "%s Hello %s, why do insist on calling yourself %s?"},
    {301, "%s Hello %s, why do you wish to remain anonymous?"},
    {302,
     "%s Hello %s, why do you call yourself %s? Extended:\n"
     "HELP\n"
     "VERB\n"
     "ONEX\n"
     "MULT\n"
     "EXPN\n"
     "TICK\n"
     "XWIN3\n"
     "8BITMIME"},
    {303,
     "%s Hello %s, why do you wish to remain anonymous? Extended:\n"
     "HELP\n"
     "VERB\n"
     "ONEX\n"
     "MULT\n"
     "EXPN\n"
     "TICK\n"
     "XWIN3\n"
     "8BITMIME"},
    {304, "%s Hello %s, pleased to meet you"},
    {305, "%s is too busy. Please try again later."},
    {306, "Sender already specified"},
    {307, "%s Sender Ok"},
    {308, "%s Recipient Ok"},
    {309, "Need a valid MAIL command"},
    {310, "Can't open a temporary file for your message."},
    {311, "Reset State"},
    {312, "I don't do that yet. Sorry. :("},
    {313, "Syntax Error"},
    {314, "Ok"},
    {315, "%s closing connection. Goodbye!"},
    {316, "Verbose mode. I wish I knew what that meant."},
    {317, "Only one transaction? I don't really care."},
    {318, "Huh? You think Im stupid or something?"},
    {319, "You expect to get away with such a prank?"},
    {320, "Command unrecognized."},
    {321, "%s Sendmail v1.61/Tavrin ready at %s"},
    {322, "End of %s info"},
    {323, "Error opening the mail I recorded from you. Try to re-send later."},
    {324, "Error opening Mail file. Try to re-send later."},
    {325, "Error seeking to the end of the Mail file. Try to re-send later."},
    {326, "Enter mail, terminate with '.' alone on a line"},
    {327, "Enter 8BITMIME message, terminate with '<LF>.<CR><LF>'."},
    {328,
     "%s Hello %s, I do ESMTP\n"
     "HELP\n"
     "VERB\n"
     "ONEX\n"
     "MULT\n"
     "EXPN\n"
     "TICK\n"
     "XWIN3\n"
     "8BITMIME"},
    {329, "%s Sender and 8BITMIME Ok."},
    {330, "Another Brelk machine! Welcome!"},
    {331, "%s Timeout, closing connection"},
    {400, "WSANOTINITIALISED: Windows Sockets API not initialized!"},
    {401, "WSAENETDOWN: WinSock says the network is down!"},
    {402, "WSAENETUNREACH: Network unreachable"},
    {403, "WSANETRESET: Network reset!"},
    {404, "WSAECONNABORTED: Connection aborted!"},
    {405, "WSAECONNRESET: Connection reset?"},
    {406, "WSAEACCES: Access error!"},
    {407, "WSAEADDRNOTAVAIL: Address not available"},
    {408, "WSAEADDRINUSE: Something else is already using the SMTP port!"},
    {409, "WSAEALREADY: Already used/in use?"},
    {410, "WSAEDESTADDRREQ: Destination address request"},
    {411, "WSAEMSGSIZE: Message Size"},
    {412, "WSAEBADF: Bad file?"},
    {413, "WSAEFAULT: Fault Error!"},
    {414, "WSAEINTR: Interrupt Error!"},
    {415, "WSAEINPROGRESS: Something is blocking!"},
    {416, "WSAEAFNOSUPPORT: AF Not supported?"},
    {417, "WSAEINVAL: Invalid parameter"},
    {418, "WSAEMFILE: Out of file handles?"},
    {419, "WSAENOBUFS: No more buffers left"},
    {420, "WSAEICONN: You are already connected"},
    {421, "WSAENOTCONN: You are not connected. You using Lanera's TCP/IP?"},
    {422, "WSAESHUTDOWN: WinSock Shutdown iminent?"},
    {423, "WSAETOOMANYREFS: Too many references"},
    {424, "WSAETIMEDOUT: Timed out!"},
    {425, "WSAECONNREFUSED: Connection refused?"},
    {426, "WSAELOOP: Loop?!?"},
    {427, "WSAENAMETOOLONG: Name too long?"},
    {428, "WSAEHOSTDOWN: Host down?"},
    {429, "WSAEHOSTUNREACH: Host unreachable?"},
    {430, "WSASYSNOTREADY: System not ready"},
    {431, "WSAVERNOTSUPPORTED: Version not supported"},
    {432, "WSAHOST_NOT_FOUND: Host not found"},
    {433, "WSATRY_AGAIN: Try, try again"},
    {434, "WSANO_RECOVERY: Can't recover"},
    {435, "WSANO_DATA: No data"},
    {436, "WSAENOTSOCK: Parameter was not a valid socket!"},
    {437, "WSAEPROTOTYPE: Bad protocol type?"},
    {438, "WSAENOPROTOOPT: No protocol option?"},
    {439, "WSAEPROTONOSUPPORT: Protocol not supported"},
    {440, "WSAEOPNOTSUPP: Operation not supported"},
    {441, "WSAEPFNOSUPPORT: Protocol family not supported?"},
    {442, "Requested operation would block, click OK!"},
    {443, "WSA Error: Unknown error occured"},
    {500,
     "HELO <hostname>\n"
     "    Lets you identify yourself to me. I really don't care though.\n"},
    {501,
     "VERB\n"
     "    I  don't implement this command yet\n"},
    {502,
     "ONEX\n"
     "    Tells me that you only want to do one transaction.\n"},
    {503,
     "MULT\n"
     "    Tells me you want to do multiple trasactions.\n"},
    {504,
     "MAIL FROM:<sender>\n"
     "    Specify sender. Only used once.\n"
     "    If you used EHLO, you can add a ' BODY=8BITMIME' to the end.\n"
     "    Example:\n"
     "        MAIL FROM: <someone@example.org> BODY=8BITMIME\n"},
    {505,
     "RCPT TO:<recipient>\n"
     "    Specify receiver. Can be used a number of times. Example:\n"
     "        RCPT TO:<postmaster@example.org>\n"},
    {506,
     "DATA\n"
     "    Tells me that a mail message follows, terminated by a .{CR/LF}.\n"
     "     DATA{CR/LF}\n"
     "     Message{CR/LF}\n"
     "     .{CR/LF}\n"},
    {507,
     "RSET\n"
     "    Resets my current State (I forget what you've told me).\n"},
    {508,
     "VRFY/EXPN\n"
     "    I am supposed to tell you if addresses are valid for me.\n"
     "     But I lie in my current version, I like everyone.\n"},
    {509,
     "NOOP\n"
     "    I get to twiddle my thumbs!\n"},
    {510,
     "QUIT\n"
     "    I say goodbye. Then I crudely hang up.\n"},
    {511,
     "TICK\n"
     "    A nasty little blood sucking parasite\n"
     "    Er.. I mean, kinda like a NOOP\n"},
    {512,
     "TURN\n"
     "    I am supposed to switch to SMTP client mode.\n"
     "    But I don't in my current incantation.\n"},
    {513,
     "SEND FROM:<sender>\n"
     "    Send a message to the recipient's screen.\n"},
    {514,
     "SAML FROM:<sender>\n"
     "    SEND and MAIL the recipient.\n"},
    {515,
     "SOML FROM:<sender>\n"
     "    SEND or MAIL the recipient.\n"},
    {516,
     "SHOWQ\n"
     "    My IQ is higher than your IQ, obviously.\n"},
    {517,
     "DEBUG\n"
     "    I don't have any bugs. So there. ;P\n"
     "    If I did, you would have to contact the author.\n"
     "    <author@example.org>\n"},
    {519,
     "Commands:\n"
     "    HELO    EHLO    VERB    ONEX    MULT    MAIL\n"
     "    RCPT    DATA    RSET    VRFY    EXPN    XWIN3\n"
     "    SEND    SAML    SOML    TURN    NOOP    QUIT\n"
     "    TICK    SHOWQ   DEBUG\n"
     "For more info use 'HELP <topic>'.\n"},
    {520,
     "EHLO <hostname>\n"
     "    Identifies yourself, and tells me to use the ESMTP extensions.\n"},
    {521,
     "XWIN3\n"
     "    I notice that you are another MSWindows SMTP client.\n"},
    {600, "SMTP Mail files(*.DAT;*.SMT)"},
    {601, "There is a previous instance of TAVRIN already running!"},
    {602, "Windows Sockets API (WINSOCK.DLL) v1.1 or higher was not found on your system!"},
    {603, "Windows Sockets v1.1 not supported by your WINSOCK.DLL, Sorry!"},
    {604, "TAVRIN initialization error"},
    {605, "%s Lost input channel from %s"},
    {606, "Local configuration error, hostname not local"},
    {607, "Couldn't open file %s"},
    {608, "File error on %s"},
    {609, "Connection from %s"},
    {610, "%s Disconnected!"},
    {611, ">%s"},
    {612, "<%s"},
    {900, "TAVRIN"},
    {901, "TAVRIN v1.61"},
    {902, "TAVRIN v1.61 - Mail!"},
    {903, "Unknown System"},
    {904, "%s> Reset Log - over %s lines"},
    {905, "Message from: %s  to: %s"},
    {906,
     "\r\n"
     "From %s %s\r\n"},
    {907, "X-Envelope-To: %s\r\n"},
    {908, "Return-Path: %s\r\n"},
    {909, "Received: from %s [%s] by %s (1.61/TAVRIN)\r\n"},
    {910, "Received: from %s [%s] by %s (1.0/TAVRIN/8BITMIME)\r\n"},
    {911, "notepad %s"},
    {912, "c:\\mail.txt"},
    {913, "%a, %d %b %y %H:%M:%S %Z"},
    {914, "Format"},
    {915, "Sync"},
    {916,
     "Warning: the mailbox %s does not begin with a From line; Format=1 readers may not read "
     "what it holds"},
    {917, "From %s %s\n"},
    {920, "%s> %s"},
    {930, "%s-%s"},
    {931, "%s %s"},
    {950, "SMTPClass"},
    {951, "Tavrin"},
    {952, "Debug"},
    {953, "Mail"},
    {954, "Port"},
    {955, "tavrin.ini"},
    {956,
     "Usage: tavrin [--console | --gui] [--minimized] [--user] [--ini FILE] [--help] "
     "[--version]\n"
     "  --console    serve with the console operator (log lines on standard output)\n"
     "  --gui        serve with the operator window\n"
     "  --minimized  start with the operator window minimized\n"
     "  --user       run in the user folder ${XDG_DATA_HOME:-~/.local/share}/tavrin (made when\n"
     "               missing, mode 0700): its tavrin.ini (written on the first run), the spool\n"
     "               files and c:\\ are there\n"
     "  --ini FILE   read the settings from FILE (default: tavrin.ini here, or in the user\n"
     "               folder with --user); a relative FILE is found from the folder TAVRIN was\n"
     "               started in, and with --user it wins over the user folder's tavrin.ini\n"
     "  --help       show this text\n"
     "  --version    show the program's version\n"},
    {957, "tavrin: unknown option %s"},
    {958, "tavrin: option %s needs a file name"},
    {959, "tavrin: --console and --gui cannot be used together"},
    {960, "tavrin: bad setting Port=%s in %s: the port must be a whole number from 1 to 65535"},
    {961, "tavrin: the operator window cannot be opened here; the console serves instead"},
    {970, "%s\nThis file does not exist.\nDo you want to create it?"},
    {971, "%s\nThis file is read-only.\nChoose another file."},
    {972, "%s\nThe folder is write-protected.\nChoose another folder."},
    {973, "%s (*)"},
};

TEST(Catalogue, EveryTextReadsExactly) {
  for (const NumberedText& entry : kTexts) {
    char buffer[2048];
    int length = LoadText(entry.id, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), entry.text) << "text " << entry.id;
    EXPECT_EQ(length, static_cast<int>(std::strlen(entry.text))) << "text " << entry.id;
  }
}

// The catalogue has no other text; the fixed texts (900-999) are checked by
// the tests of the parts that use them, so that range is left out here.
TEST(Catalogue, NoOtherNumberHasText) {
  std::set<int> known;
  for (const NumberedText& entry : kTexts) known.insert(entry.id);
  for (int id = -5; id < 1100; ++id) {
    if (known.count(id) != 0 || (id >= 900 && id <= 999)) continue;
    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(LoadText(id, buffer, sizeof buffer), 0) << "number " << id;
    EXPECT_EQ(buffer[0], '\0') << "number " << id;
  }
}

TEST(Catalogue, NumbersBetweenTheGroupsHaveNoText) {
  for (int id : {518, 299, 332, 444, 499, 522, 599, 613}) {
    char buffer[16] = "stale";
    EXPECT_EQ(LoadText(id, buffer, sizeof buffer), 0) << id;
    EXPECT_STREQ(buffer, "") << id;
  }
}

TEST(Catalogue, LookUpCutsToCapacityMinusOne) {
  // 315: "%s closing connection. Goodbye!", 31 characters.
  const std::string whole = "%s closing connection. Goodbye!";
  for (int capacity : {1, 2, 3, 8, 31, 32, 33, 128}) {
    char buffer[160];
    std::memset(buffer, '#', sizeof buffer);
    int length = LoadText(TEXT_GOODBYE, buffer, capacity);
    std::size_t expected =
        std::min<std::size_t>(whole.size(), static_cast<std::size_t>(capacity - 1));
    EXPECT_EQ(length, static_cast<int>(expected)) << capacity;
    EXPECT_EQ(std::string(buffer), whole.substr(0, expected)) << capacity;
    EXPECT_EQ(buffer[capacity], '#') << "wrote past the capacity " << capacity;
  }
}

TEST(Catalogue, LookUpWithoutRoomWritesNothing) {
  char buffer[4] = "abc";
  EXPECT_EQ(LoadText(TEXT_OK, buffer, 0), 0);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(LoadText(TEXT_OK, nullptr, 10), 0);
}

TEST(Catalogue, MultiLineTextKeepsEveryByte) {
  // The help list: line feeds, runs of blanks and the closing line feed.
  char buffer[2048];
  int length = LoadText(TEXT_HELP_COMMANDS, buffer, sizeof buffer);
  ASSERT_GT(length, 0);
  EXPECT_EQ(buffer[length - 1], '\n');
  EXPECT_NE(std::strstr(buffer, "\n    TICK    SHOWQ   DEBUG\n"), nullptr);
  LoadText(501, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "VERB\n    I  don't implement this command yet\n");
}

struct ExpandCase {
  const char* format;
  const char* a;
  const char* b;
  const char* c;
  int capacity;
  const char* expected;
};

TEST(ExpandText, FillsPlaceholdersInOrderAndCuts) {
  const ExpandCase cases[] = {
      {"%s Hello %s, why %s?", "srv", "peer", "name", 128, "srv Hello peer, why name?"},
      {"%s Hello %s, why %s?", "srv", nullptr, nullptr, 128, "srv Hello , why ?"},
      {"%s Hello %s, why %s?", nullptr, nullptr, nullptr, 128, " Hello , why ?"},
      {"%s %s %s %s %s", "1", "2", "3", 128, "1 2 3  "},
      {"100%% sure %s", "x", nullptr, nullptr, 128, "100% sure x"},
      {"%%s stays", "x", nullptr, nullptr, 128, "%s stays"},
      {"%d and %x and 50% and %", "x", nullptr, nullptr, 128, "%d and %x and 50% and %"},
      {"values %s", "a %s b %%", nullptr, nullptr, 128, "values a %s b %%"},
      {"<%s>", "abcdefgh", nullptr, nullptr, 6, "<abcd"},
      {"abcdef", nullptr, nullptr, nullptr, 4, "abc"},
      {"abc", nullptr, nullptr, nullptr, 1, ""},
      {"%%%%", nullptr, nullptr, nullptr, 2, "%"},
      {"", "x", nullptr, nullptr, 8, ""},
  };
  for (const ExpandCase& test : cases) {
    char out[160];
    std::memset(out, '#', sizeof out);
    int length = ExpandText(out, test.capacity, test.format, test.a, test.b, test.c);
    EXPECT_STREQ(out, test.expected) << test.format;
    EXPECT_EQ(length, static_cast<int>(std::strlen(test.expected))) << test.format;
    EXPECT_EQ(out[test.capacity], '#') << "wrote past the capacity: " << test.format;
  }
}

TEST(ExpandText, ToleratesMissingFormatAndBuffer) {
  char out[8] = "stale";
  EXPECT_EQ(ExpandText(out, sizeof out, nullptr, "a"), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(ExpandText(nullptr, 8, "%s", "a"), 0);
  char untouched[4] = "abc";
  EXPECT_EQ(ExpandText(untouched, 0, "%s", "a"), 0);
  EXPECT_STREQ(untouched, "abc");
}

}  // namespace
