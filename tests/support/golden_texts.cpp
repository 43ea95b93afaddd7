/*
 * Holds a fixed table of numbered texts and gives it out in two ways: GoldenTexts hands over the
 * whole table, and GoldenText finds one entry by its number. Both read the same constant array, so
 * an edited text changes for either kind of caller. Texts are kept as unfilled templates: %s and
 * the date conversions of 913 are returned as they stand. Spelling, spacing and line ends all
 * count: the help texts from 500 to 521 end with a newline, while the multi-line greetings 302,
 * 303 and 328 do not.
 */
#include "support/golden_texts.h"

namespace testsupport {

namespace {

// The message catalogue and the foundation's fixed texts, as they must read.
constexpr NumberedText GOLDEN_TEXTS[] = {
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

}  // namespace

// The span is a view of the constant array, which lasts as long as the program, so a caller may
// keep it and the text pointers in it, and frees nothing. Its length comes from the array's type:
// an entry added to the table is in the span with no count to update. Entries stand in ascending
// order of id, but the ids have gaps (331 is followed by 400, 517 by 519, 917 by 920), so a
// position in the span is not an id; read the id field instead.
std::span<const NumberedText> GoldenTexts() { return GOLDEN_TEXTS; }

// Returns the stored text itself, not a filled-in copy. To compare it with a finished message, put
// the arguments in first: GoldenText(607) gives "Couldn't open file %s", which for a.txt becomes
// "Couldn't open file a.txt". Texts without a conversion, such as 408, can be compared as they
// are. Some texts carry their own line ends, which a caller must not add again: 906 starts and
// ends with CR LF, while 917 ends with LF alone.
const char* GoldenText(int id) {
  // A plain scan from the first entry, so the look-up does not depend on the table's order and a
  // new text is found wherever it is put. GoldenText(300) stops at the first entry,
  // GoldenText(973) at the last.
  for (const NumberedText& entry : GOLDEN_TEXTS) {
    // The first match wins: an id entered twice would hide its later text from this look-up, while
    // GoldenTexts would still list both. The ids in the table are unique and must stay so for the
    // two views to agree.
    if (entry.id == id) return entry.text;
  }
  // Reached for ids below 300, above 973 or in a gap: for 518 the scan passes 517 and 519, runs to
  // the end and comes here. The pointer is not null, so a caller can build a std::string from it
  // without a check, but a mistyped id raises no error; it shows only as a text that differs. No
  // entry in the table is empty, so an empty result means that the id is missing.
  return "";
}

}  // namespace testsupport
