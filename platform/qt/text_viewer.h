// The plain-text viewer behind WinExec("notepad FILE"): a read-only window
// of its own that holds the file's whole text (Windows-1252), read before
// OpenTextViewer returns, so the caller may delete the file at once.
#pragma once

class QWidget;

namespace platform::window {

// The largest file the viewer shows. A message is read whole and held
// several times over while its text is laid out, on the one thread that
// serves every client; a larger one counts as a viewer that cannot start, so
// a SEND message goes to the mailbox instead.
constexpr long long VIEWER_FILE_LIMIT = 4 * 1024 * 1024;

// The window showing `path` (a path of this machine), or nullptr when the
// file cannot be read or is larger than VIEWER_FILE_LIMIT. The window
// deletes itself when closed.
QWidget* OpenTextViewer(const char* path);

}  // namespace platform::window
