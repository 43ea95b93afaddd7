// The program's numbered texts: the message catalogue (replies 300-331,
// socket errors 400-443, help 500-521, operator texts 600-612) and the fixed
// texts of records, titles and defaults (900-999). The texts themselves live
// in resources/ and are compiled in; code names them only by number.
//
// ExpandText fills "%s" placeholders in order with a, b, c; a missing (none)
// value expands as the empty text, so a caller passing fewer values than the
// text has placeholders is safe. "%%" gives "%". Any other '%' stands as it
// is. The result is cut to capacity - 1 characters and NUL-terminated; the
// return is its length. `out` must not overlap the format or a value.
#pragma once

// Reply texts used by name in code.
constexpr int TEXT_HELO_OTHER_NAME = 300;
constexpr int TEXT_HELO_ANONYMOUS = 301;
constexpr int TEXT_EHLO_OTHER_NAME = 302;
constexpr int TEXT_EHLO_ANONYMOUS = 303;
constexpr int TEXT_HELO_PEER_NAME = 304;
constexpr int TEXT_SENDER_ALREADY = 306;
constexpr int TEXT_SENDER_OK = 307;
constexpr int TEXT_RECIPIENT_OK = 308;
constexpr int TEXT_NEED_MAIL = 309;
constexpr int TEXT_NO_SPOOL = 310;
constexpr int TEXT_RESET_STATE = 311;
constexpr int TEXT_NOT_YET = 312;
constexpr int TEXT_SYNTAX_ERROR = 313;
constexpr int TEXT_OK = 314;
constexpr int TEXT_GOODBYE = 315;
constexpr int TEXT_VERBOSE = 316;
constexpr int TEXT_ONE_TRANSACTION = 317;
constexpr int TEXT_SHOWQ = 318;
constexpr int TEXT_DEBUG = 319;
constexpr int TEXT_UNRECOGNIZED = 320;
constexpr int TEXT_GREETING = 321;
constexpr int TEXT_END_OF_HELP = 322;
constexpr int TEXT_SPOOL_REOPEN_FAILED = 323;
constexpr int TEXT_MAILBOX_OPEN_FAILED = 324;
constexpr int TEXT_MAILBOX_SEEK_FAILED = 325;
constexpr int TEXT_ENTER_MAIL = 326;
constexpr int TEXT_ENTER_8BITMIME = 327;
constexpr int TEXT_EHLO_PEER_NAME = 328;
constexpr int TEXT_SENDER_8BITMIME_OK = 329;
constexpr int TEXT_XWIN3 = 330;
constexpr int TEXT_TIMEOUT = 331;  // "%s Timeout, closing connection"

// Help: each command code is its help text's number; the list is 519.
constexpr int TEXT_HELP_COMMANDS = 519;

// Operator texts.
constexpr int TEXT_CHOOSER_FILTER = 600;
constexpr int TEXT_PREVIOUS_INSTANCE = 601;
constexpr int TEXT_NO_SOCKETS = 602;
constexpr int TEXT_SOCKETS_VERSION = 603;
constexpr int TEXT_INIT_ERROR = 604;
constexpr int TEXT_COULD_NOT_OPEN = 607;
constexpr int TEXT_FILE_ERROR = 608;
constexpr int TEXT_CONNECTION_FROM = 609;
constexpr int TEXT_DISCONNECTED = 610;
constexpr int TEXT_TRACE_IN = 611;
constexpr int TEXT_TRACE_OUT = 612;

// Fixed texts.
constexpr int TEXT_CAPTION = 900;               // "TAVRIN"
constexpr int TEXT_TITLE = 901;                 // "TAVRIN v1.61"
constexpr int TEXT_TITLE_MAIL = 902;            // "TAVRIN v1.61 - Mail!"
constexpr int TEXT_UNKNOWN_SYSTEM = 903;        // host name when none can be had
constexpr int TEXT_LOG_RESET = 904;             // "%s> Reset Log - over %s lines"
constexpr int TEXT_MESSAGE_FROM = 905;          // "Message from: %s  to: %s"
constexpr int TEXT_RECORD_FROM = 906;           // "\r\nFrom %s %s\r\n"
constexpr int TEXT_RECORD_ENVELOPE_TO = 907;    // "X-Envelope-To: %s\r\n"
constexpr int TEXT_RECORD_RETURN_PATH = 908;    // "Return-Path: %s\r\n"
constexpr int TEXT_RECORD_RECEIVED = 909;       // "Received: ... (1.61/TAVRIN)\r\n"
constexpr int TEXT_RECORD_RECEIVED_8BIT = 910;  // "Received: ... (1.0/TAVRIN/8BITMIME)\r\n"
constexpr int TEXT_VIEWER_COMMAND = 911;        // "notepad %s"
constexpr int TEXT_DEFAULT_MAIL_PATH = 912;     // "c:\mail.txt"
constexpr int TEXT_TIME_STAMP_FORMAT = 913;     // "%a, %d %b %y %H:%M:%S %Z"
constexpr int TEXT_SETTING_FORMAT = 914;        // "Format"
constexpr int TEXT_SETTING_SYNC = 915;          // "Sync"
constexpr int TEXT_NOT_MBOX = 916;              // Format=1, a mailbox not beginning "From "
constexpr int TEXT_MBOX_FROM = 917;             // "From %s %s\n": the mbox From_ line
constexpr int TEXT_MBOX_NULL_SENDER = 918;      // "MAILER-DAEMON": the From_ line's null sender
constexpr int TEXT_STAMPED_LINE = 920;          // "%s> %s": a log line with its time stamp
constexpr int TEXT_REPLY_CONTINUED = 930;       // "%s-%s": code and a reply line, more follow
constexpr int TEXT_REPLY_LAST = 931;            // "%s %s": code and the reply's last line

// Fixed texts of the network front end and the operator shell.
constexpr int TEXT_SOCKET_CLASS = 950;           // "SMTPClass", the socket window's class
constexpr int TEXT_SETTINGS_SECTION = 951;       // "Tavrin"
constexpr int TEXT_SETTING_DEBUG = 952;          // "Debug"
constexpr int TEXT_SETTING_MAIL = 953;           // "Mail"
constexpr int TEXT_SETTING_PORT = 954;           // "Port"
constexpr int TEXT_SETTING_NOTIFY = 969;         // "Notify"
constexpr int TEXT_SETTINGS_FILE = 955;          // "tavrin.ini"
constexpr int TEXT_USAGE = 956;                  // the command line's usage
constexpr int TEXT_BAD_OPTION = 957;             // "tavrin: unknown option %s"
constexpr int TEXT_OPTION_NEEDS_FILE = 958;      // "tavrin: option %s needs a file name"
constexpr int TEXT_OPTIONS_CLASH = 959;          // --console with --gui
constexpr int TEXT_BAD_PORT = 960;               // "tavrin: bad setting Port=%s in %s: ..."
constexpr int TEXT_NO_WINDOW = 961;              // --gui without a usable window
constexpr int TEXT_SETTINGS_NOT_REGULAR = 990;   // "tavrin: bad settings file %s: ..."
constexpr int TEXT_SETTINGS_TOO_LARGE = 991;     // the same, past 1 MiB
constexpr int TEXT_MAIL_PATH_CUT = 992;          // Mail longer than mailPath holds
constexpr int TEXT_MAIL_FOLDER_MISSING = 993;    // Mail in a folder that does not exist
constexpr int TEXT_CONSOLE_LINES_DROPPED = 994;  // "tavrin: %s console lines were dropped ..."
constexpr int TEXT_SETTING_TIMEOUT = 998;        // "Timeout"

// 970-979: texts the window back end shows itself (its chooser), named in
// platform/qt/window_texts.h.

// The user folder and the port rules of start-up.
constexpr int TEXT_FIRST_RUN_SETTINGS = 980;  // the whole tavrin.ini a first --user run writes
constexpr int TEXT_BIND_RIGHT_HINT = 981;     // after a refused bind: setcap, or a Port >= 1024
constexpr int TEXT_LENT_PORT = 982;       // "tavrin: bad setting Port=%s in %s: ..." (capability)
constexpr int TEXT_NO_USER_FOLDER = 983;  // "tavrin: the user folder %s cannot be made ..."
constexpr int TEXT_FIRST_RUN_UNWRITTEN =
    984;  // "tavrin: the settings file %s cannot be written ..."

// Looks a text up (LoadStringA over the program's string table).
int LoadText(int id, char* buffer, int capacity);
int ExpandText(char* out, int capacity, const char* format, const char* a = nullptr,
               const char* b = nullptr, const char* c = nullptr);
