// The plain-text viewer behind WinExec("notepad FILE"): a read-only window
// of its own that holds the file's whole text (Windows-1252), read before
// OpenTextViewer returns, so the caller may delete the file at once.
#pragma once

#include "platform/operator_backend.h"

class QWidget;

namespace platform::window {

using platform::VIEWER_FILE_LIMIT;

// The window showing `path` (a path of this machine), or nullptr when the
// file cannot be read or is larger than VIEWER_FILE_LIMIT. The window
// deletes itself when closed.
QWidget* OpenTextViewer(const char* path);

}  // namespace platform::window
