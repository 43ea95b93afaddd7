#include "platform/qt/text_viewer.h"

#include <cstdio>

#include <QByteArray>
#include <QFontDatabase>
#include <QPlainTextEdit>

#include "platform/files.h"
#include "platform/qt/windows1252.h"

namespace platform::window {
namespace {

constexpr int kViewerWidth = 640;
constexpr int kViewerHeight = 480;
constexpr int kReadChunk = 4096;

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

QWidget* OpenTextViewer(const char* path) {
  QByteArray text;
  if (!ReadWhole(path, &text)) return nullptr;

  auto* viewer = new QPlainTextEdit;
  viewer->setAttribute(Qt::WA_DeleteOnClose);
  viewer->setObjectName(QStringLiteral("textViewer"));
  viewer->setReadOnly(true);
  viewer->setLineWrapMode(QPlainTextEdit::NoWrap);
  viewer->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  // A NUL in the file would end the text early; it shows as a blank.
  text.replace('\0', ' ');
  viewer->setPlainText(DecodeWindows1252(text.constData()));
  viewer->setWindowTitle(DecodeWindows1252(path));
  viewer->resize(kViewerWidth, kViewerHeight);
  viewer->show();
  return viewer;
}

}  // namespace platform::window
