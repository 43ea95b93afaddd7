/*
 * Loads a fixed text by number, converts it for display, then inserts the caller's value as given,
 * unconverted.
 */
#include "platform/qt/window_texts.h"

#include "platform/qt/shown_text.h"
#include "platform/text.h"

namespace platform::window {
namespace {

constexpr int kTextCapacity = 256;
constexpr char kPlaceholder[] = "%s";

}  // namespace

QString WindowText(int id, const QString& value) {
  char format[kTextCapacity];
  LoadStringA(0, static_cast<UINT>(id), format, sizeof format);
  QString text = ShownText(format);
  const qsizetype at = text.indexOf(QLatin1String(kPlaceholder));
  // The array's size includes its terminator, so 3 - 1 = 2 characters are replaced; without a
  // placeholder, `value` is ignored.
  if (at >= 0) text.replace(at, sizeof kPlaceholder - 1, value);
  return text;
}

}  // namespace platform::window
