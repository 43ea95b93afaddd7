// Numbers of the fixed texts that the window back end shows itself (ranges
// 962-969 and 970-979 of resources/fixed_texts.txt), beside the catalogue's
// texts that the server's logic hands it. Looked up with LoadStringA;
// WindowText gives one as the window shows it.
#pragma once

#include <QString>

namespace platform::window {

// Read, not shown: the spool's From line ("\r\nFrom %s %s\r\n"), which
// names the sender that the viewer's title shows.
constexpr int TEXT_SPOOL_FROM_LINE = 906;
// Read, not shown in the window: the program's name, which the desktop's
// notifications name as their sender.
constexpr int TEXT_PROGRAM_NAME = 900;        // "TAVRIN"
constexpr int TEXT_VIEWER_TITLE = 962;        // "Message from %s"
constexpr int TEXT_VIEWER_FILE_MENU = 963;    // "&File"
constexpr int TEXT_VIEWER_SAVE_AS = 964;      // "Save &As..."
constexpr int TEXT_VIEWER_CLOSE = 965;        // "&Close"
constexpr int TEXT_VIEWER_SAVE_FAILED = 966;  // "%s\nThe file could not be saved."
constexpr int TEXT_NOTIFY_SUMMARY = 967;      // "New mail"
constexpr int TEXT_NOTIFY_COUNT = 968;        // "%s new messages"
constexpr int TEXT_TRAY_SHOW = 974;           // "Show TAVRIN"
constexpr int TEXT_TRAY_MAIL_PATH = 975;      // "Mail Path..."
constexpr int TEXT_TRAY_QUIT = 976;           // "Quit"
// The desktop's name of the program: its desktop entry (NAME.desktop), icon
// and window class, so that a desktop matches the windows to the entry.
constexpr int TEXT_APPLICATION_ID = 977;           // "org.tavrin.Tavrin"
constexpr int TEXT_CHOOSER_CREATE_PROMPT = 970;    // "%s\n...Create it?"
constexpr int TEXT_CHOOSER_READ_ONLY = 971;        // "%s\nThis file is read-only..."
constexpr int TEXT_CHOOSER_WRITE_PROTECTED = 972;  // "%s\nThe folder ... write-protected..."
constexpr int TEXT_CHOOSER_FILTER_FORMAT = 973;    // "%s (*)": the filter's description, every file

// Fixed text `id` as the window shows it, its one "%s" (if any) filled with
// `value`.
QString WindowText(int id, const QString& value = QString());

}  // namespace platform::window
