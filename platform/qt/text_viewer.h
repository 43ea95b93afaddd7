// The plain-text viewer behind WinExec("notepad FILE"): a read-only window
// of its own that holds the file's whole text, read before OpenTextViewer
// returns, so the caller may delete the file at once.
//
// The file is a spool: the window is titled "Message from SENDER", the
// sender read from the spool's From line (the file's path when it has
// none). Escape and Ctrl+W close it. File, Save As writes the bytes that
// were read, unchanged, to a file the operator chooses (a SEND message
// exists nowhere else); the chooser keeps the program's clients served, and
// a failed write is a warning box over the viewer.
#pragma once

#include <QByteArray>
#include <QMainWindow>

#include "platform/operator_backend.h"

class QPlainTextEdit;

namespace platform::window {

using platform::VIEWER_FILE_LIMIT;

class TextViewer final : public QMainWindow {
  Q_OBJECT

 public:
  TextViewer(const char* path, QByteArray bytes);
  QPlainTextEdit* Text() const { return text_; }
  // Writes the bytes read to `path`; false when they could not all be
  // written (the file is then left as it was).
  bool SaveTo(const QString& path) const;

 public slots:
  void SaveAs();

 private:
  QByteArray bytes_;
  QPlainTextEdit* text_;
};

// The window showing `path` (a path of this machine), or nullptr when the
// file cannot be read or is larger than VIEWER_FILE_LIMIT. The window
// deletes itself when closed.
TextViewer* OpenTextViewer(const char* path);

// The sender that the spool's first lines (the empty line, then the From
// line of text 906) name; empty when they name none.
QByteArray SpoolSender(const QByteArray& spool);

}  // namespace platform::window
