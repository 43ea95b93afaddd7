#include "platform/qt/text_viewer.h"

#include <cerrno>
#include <cstdio>

#include <QByteArray>
#include <QFontDatabase>
#include <QPlainTextEdit>

#include "platform/descriptor_reserve.h"
#include "platform/qt/windows1252.h"

namespace platform::window {
namespace {

constexpr int kViewerWidth = 640;
constexpr int kViewerHeight = 480;
constexpr int kReadChunk = 4096;

// The file's bytes, by its name's bytes as they are; false on any failure
// and for a file larger than VIEWER_FILE_LIMIT.
bool ReadWhole(const char* path, QByteArray* bytes) {
  std::FILE* file = std::fopen(path, "rb");
  while (file == nullptr && (errno == EMFILE || errno == ENFILE) && descriptors::TakeFromReserve())
    file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  char chunk[kReadChunk];
  std::size_t got = 0;
  bool tooLarge = false;
  while (!tooLarge && (got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    tooLarge = bytes->size() + static_cast<qsizetype>(got) > VIEWER_FILE_LIMIT;
    if (!tooLarge) bytes->append(chunk, static_cast<qsizetype>(got));
  }
  const bool failed = tooLarge || std::ferror(file) != 0;
  std::fclose(file);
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
