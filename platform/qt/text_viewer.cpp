/*
 * Reads a file completely into memory and shows it in a window that from then on depends only on
 * that copy. OpenTextViewer runs ReadWhole first and builds a TextViewer only when that succeeds.
 * The constructor derives two things from the bytes, the decoded text on display and the sender
 * for the title, and keeps the bytes themselves for SaveTo. SaveAs, started from the menu, asks
 * for a target and hands it to SaveTo.
 */
#include "platform/qt/text_viewer.h"

#include <cstdio>

#include <QAction>
#include <QFileDialog>
#include <QFontDatabase>
#include <QKeySequence>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QShortcut>

#include "platform/files.h"
#include "platform/qt/shown_text.h"
#include "platform/qt/window_operator.h"
#include "platform/qt/window_texts.h"
#include "platform/text.h"

namespace platform::window {
namespace {

constexpr int kViewerWidth = 640;
constexpr int kViewerHeight = 480;
constexpr int kReadChunk = 4096;
constexpr int kFormatSize = 64;
constexpr char kPlaceholder[] = "%s";

// The file's bytes, by its name's bytes as they are; false on any failure
// and for a file larger than VIEWER_FILE_LIMIT. Opened through the files
// layer, so a spool swapped for a link or another file is refused.
bool ReadWhole(const char* path, QByteArray* bytes) {
  OFSTRUCT info;
  const HFILE file = OpenFile(path, &info, OF_READ);
  if (file == HFILE_ERROR) return false;
  char chunk[kReadChunk];
  UINT got = 0;
  bool tooLarge = false;
  // The error value becomes a large positive number as a UINT, so it passes the test above zero
  // and needs its own comparison. The limit is checked before each append: a file of exactly
  // VIEWER_FILE_LIMIT bytes is accepted, and one byte more ends the loop.
  while (!tooLarge && (got = _lread(file, chunk, sizeof chunk)) > 0 &&
         got != static_cast<UINT>(HFILE_ERROR)) {
    tooLarge = bytes->size() + static_cast<qsizetype>(got) > VIEWER_FILE_LIMIT;
    if (!tooLarge) bytes->append(chunk, static_cast<qsizetype>(got));
  }
  const bool failed = tooLarge || got == static_cast<UINT>(HFILE_ERROR);
  _lclose(file);
  return !failed;
}

}  // namespace

QByteArray SpoolSender(const QByteArray& spool) {
  // The record's From line as the spool writes it: what stands before the
  // sender, and what follows it (the blank before the time stamp).
  char format[kFormatSize];
  LoadStringA(0, TEXT_SPOOL_FROM_LINE, format, sizeof format);
  const QByteArray line(format);
  const qsizetype at = line.indexOf(kPlaceholder);
  if (at < 0) return QByteArray();
  const QByteArray before = line.left(at);
  // With a format such as "\nFrom %s %s", at is 6 and next is 9, so before is "\nFrom " and after
  // is the one blank between the placeholders. A spool starting "\nFrom ann Mon" then has its end
  // at 9 and yields "ann".
  const qsizetype next = line.indexOf(kPlaceholder, at + 2);
  const QByteArray after = line.mid(at + 2, next < 0 ? -1 : next - at - 2);
  if (!spool.startsWith(before) || after.isEmpty()) return QByteArray();
  const qsizetype end = spool.indexOf(after, before.size());
  // The search starts behind the prefix, so a line break inside the prefix does not count as the
  // end of the sender's line.
  const qsizetype lineEnd = spool.indexOf('\n', before.size());
  if (end < 0 || (lineEnd >= 0 && end > lineEnd)) return QByteArray();
  return spool.mid(before.size(), end - before.size());
}

TextViewer::TextViewer(const char* path, QByteArray bytes)
    : bytes_(std::move(bytes)), text_(new QPlainTextEdit(this)) {
  // Closing deletes the object, so it must be created with new, and a pointer kept by a caller
  // dangles afterwards.
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QStringLiteral("textViewer"));
  text_->setObjectName(QStringLiteral("viewerText"));
  text_->setReadOnly(true);
  text_->setLineWrapMode(QPlainTextEdit::NoWrap);
  text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  // A NUL in the file would end the text early; it shows as a blank.
  QByteArray shown = bytes_;
  // Only the copy is changed; bytes_ keeps its NULs for saving.
  shown.replace('\0', ' ');
  text_->setPlainText(ShownText(shown.constData()));
  setCentralWidget(text_);

  const QByteArray sender = SpoolSender(bytes_);
  setWindowTitle(sender.isEmpty() ? ShownText(path)
                                  : WindowText(TEXT_VIEWER_TITLE, ShownText(sender)));

  QMenu* file = menuBar()->addMenu(WindowText(TEXT_VIEWER_FILE_MENU));
  QAction* saveAs = file->addAction(WindowText(TEXT_VIEWER_SAVE_AS), this, &TextViewer::SaveAs);
  saveAs->setObjectName(QStringLiteral("saveAs"));
  saveAs->setShortcut(QKeySequence::SaveAs);
  QAction* close = file->addAction(WindowText(TEXT_VIEWER_CLOSE), this, &QWidget::close);
  // Ctrl+W whatever the platform's own close keys are (Ctrl+F4 on some).
  QList<QKeySequence> closeKeys = QKeySequence::keyBindings(QKeySequence::Close);
  for (const QKeySequence& key :
       {QKeySequence(Qt::CTRL | Qt::Key_W), QKeySequence(Qt::Key_Escape)}) {
    if (!closeKeys.contains(key)) closeKeys.append(key);
  }
  close->setShortcuts(closeKeys);
  close->setObjectName(QStringLiteral("closeViewer"));
  resize(kViewerWidth, kViewerHeight);
}

bool TextViewer::SaveTo(const QString& path) const {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  // QSaveFile writes to a temporary file and replaces the target only in commit, so a short write
  // leaves an existing file intact.
  if (file.write(bytes_) != bytes_.size()) {
    file.cancelWriting();
    return false;
  }
  return file.commit();
}

void TextViewer::SaveAs() {
  QFileDialog chooser(this);
  chooser.setOption(QFileDialog::DontUseNativeDialog);
  chooser.setObjectName(QStringLiteral("saveChooser"));
  chooser.setAcceptMode(QFileDialog::AcceptSave);
  chooser.setFileMode(QFileDialog::AnyFile);
  chooser.setWindowTitle(windowTitle());
  chooser.setWindowModality(Qt::WindowModal);
  // Sockets are dispatched while this waits, and destroying the last operator window rejects the
  // chooser, which then counts as a cancel.
  if (RunServingDialog(&chooser) != QDialog::Accepted) return;
  const QStringList chosen = chooser.selectedFiles();
  if (chosen.size() != 1) return;
  if (!SaveTo(chosen.front())) {
    QMessageBox failed(QMessageBox::Warning, windowTitle(),
                       WindowText(TEXT_VIEWER_SAVE_FAILED, chosen.front()), QMessageBox::Ok, this);
    failed.setObjectName(QStringLiteral("saveFailed"));
    failed.setWindowModality(Qt::WindowModal);
    RunServingDialog(&failed);
  }
}

TextViewer* OpenTextViewer(const char* path) {
  QByteArray bytes;
  if (!ReadWhole(path, &bytes)) return nullptr;
  auto* viewer = new TextViewer(path, std::move(bytes));
  viewer->show();
  return viewer;
}

}  // namespace platform::window
