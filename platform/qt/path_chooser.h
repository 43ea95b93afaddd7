// The file chooser behind GetOpenFileNameA, on Qt's own QFileDialog (never a
// native one, so it behaves the same everywhere and can be driven in tests).
// It is modal to its owner only: warning boxes without owner stay usable
// while it is open, and its loop keeps dispatching the program's events.
//
// With OFN_CREATEPROMPT a name that does not exist is offered for creation
// (the file itself is not made); with OFN_NOREADONLYRETURN a read-only file
// and a file in a folder that cannot be written are refused and the chooser
// stays open. Refusals and the offer are boxes over the chooser.
#pragma once

#include <QFileDialog>
#include <QPointer>

#include "platform/operator_ui.h"

namespace platform::window {

class PathChooser final : public QFileDialog {
  Q_OBJECT

 public:
  PathChooser(QWidget* owner, const OPENFILENAMEA& settings);

 public slots:
  void accept() override;

 private:
  DWORD flags_;
};

// Runs the chooser on `settings` (lpstrFile the current path, nMaxFile its
// capacity); true with the chosen full path in lpstrFile, as the file
// system's own bytes (QFile::encodeName). A cancel and a path that does not
// fit are failures that leave lpstrFile as it was. `running` points at the open
// chooser while it runs, so that the close request can end it.
bool RunPathChooser(QWidget* owner, OPENFILENAMEA* settings, QPointer<PathChooser>* running);

}  // namespace platform::window
