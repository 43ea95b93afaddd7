#include "platform/qt/path_chooser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>

#include "platform/files.h"
#include "platform/qt/shown_text.h"
#include "platform/qt/window_texts.h"
#include "platform/text.h"

namespace platform::window {
namespace {

// The description that the filter names first (the record's filter is a
// list of NUL-separated description and pattern pairs; ours has one
// description and no pattern), listing every file.
QString FilterOf(const OPENFILENAMEA& settings) {
  const QString description = ShownText(settings.lpstrFilter);
  return WindowText(TEXT_CHOOSER_FILTER_FORMAT, description);
}

// A file or folder the chooser may return: one that has a write permission
// bit and that this process may write. The bits count on their own, as the
// read-only attribute does on the original platform, also for a user whom
// the system lets write anyway.
bool Writable(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  struct stat status {};
  if (::stat(name.constData(), &status) != 0) return false;
  return (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0 &&
         ::access(name.constData(), W_OK) == 0;
}

}  // namespace

PathChooser::PathChooser(QWidget* owner, const OPENFILENAMEA& settings)
    : QFileDialog(owner), flags_(settings.Flags) {
  setOption(QFileDialog::DontUseNativeDialog);
  setObjectName(QStringLiteral("pathChooser"));
  setWindowModality(owner != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
  setAcceptMode(QFileDialog::AcceptOpen);
  setFileMode(QFileDialog::AnyFile);
  setWindowTitle(ShownText(settings.lpstrTitle));
  setNameFilter(FilterOf(settings));
}

void PathChooser::accept() {
  const QStringList chosen = selectedFiles();
  if (chosen.size() != 1) return QFileDialog::accept();
  const QFileInfo file(chosen.front());
  // A folder is opened, not chosen.
  if (file.isDir()) return QFileDialog::accept();
  const QString shown = QDir::toNativeSeparators(file.absoluteFilePath());
  if ((flags_ & OFN_NOREADONLYRETURN) != 0) {
    if (file.exists() && !Writable(file.absoluteFilePath())) {
      QMessageBox::warning(this, windowTitle(), WindowText(TEXT_CHOOSER_READ_ONLY, shown));
      return;
    }
    if (!file.exists() && !Writable(file.absolutePath())) {
      QMessageBox::warning(this, windowTitle(), WindowText(TEXT_CHOOSER_WRITE_PROTECTED, shown));
      return;
    }
  }
  if ((flags_ & OFN_CREATEPROMPT) != 0 && !file.exists()) {
    const auto answer =
        QMessageBox::question(this, windowTitle(), WindowText(TEXT_CHOOSER_CREATE_PROMPT, shown),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (answer != QMessageBox::Yes) return;
  }
  QFileDialog::accept();
}

bool RunPathChooser(QWidget* owner, OPENFILENAMEA* settings, QPointer<PathChooser>* running) {
  PathChooser chooser(owner, *settings);
  *running = &chooser;
  if (settings->lpstrFile != nullptr && settings->lpstrFile[0] != '\0') {
    char local[MAX_PATH];
    TranslatePath(settings->lpstrFile, local, sizeof local);
    // The path's bytes as the file system names them, not as shown.
    const QFileInfo current(QDir::current(), QFile::decodeName(local));
    chooser.setDirectory(current.absolutePath());
    chooser.selectFile(current.fileName());
  }
  if (chooser.exec() != QDialog::Accepted) return false;
  const QStringList chosen = chooser.selectedFiles();
  if (chosen.size() != 1 || settings->lpstrFile == nullptr) return false;
  const QString path = QDir::cleanPath(QFileInfo(chosen.front()).absoluteFilePath());
  // The chosen path's own bytes, so a folder named in UTF-8 is found again.
  const QByteArray bytes = QFile::encodeName(path);
  if (bytes.contains('\0') || bytes.size() >= static_cast<qsizetype>(settings->nMaxFile)) {
    return false;
  }
  std::memcpy(settings->lpstrFile, bytes.constData(), static_cast<std::size_t>(bytes.size()) + 1);
  return true;
}

}  // namespace platform::window
