#include "platform/qt/icons.h"

#include <cstddef>

#include "platform/operator_ui.h"
#include "resources/mailbox_closed.xpm"
#include "resources/mailbox_open.xpm"

namespace platform::window {
namespace {

struct IconResource {
  int id;
  const char* const* xpm;
};
constexpr IconResource kIcons[] = {{105, mailbox_closed_xpm}, {106, mailbox_open_xpm}};
constexpr std::size_t kIconCount = sizeof kIcons / sizeof kIcons[0];

// The parsed pictures, in the order of kIcons, with the null ones for other
// numbers. Made at the first use, as a pixmap needs the application, and
// never destroyed: a static destructor at exit could run after it is gone.
struct Parsed {
  QPixmap pixmaps[kIconCount];
  QIcon icons[kIconCount];
  bool made[kIconCount] = {};
  QPixmap noPixmap;
  QIcon noIcon;
};

Parsed& Pictures() {
  static Parsed& parsed = *new Parsed;
  return parsed;
}

// The index of icon `id` in kIcons, parsed on first use; -1 for none.
int Made(int id) {
  Parsed& parsed = Pictures();
  for (std::size_t i = 0; i < kIconCount; ++i) {
    if (kIcons[i].id != id) continue;
    if (!parsed.made[i]) {
      parsed.pixmaps[i] = QPixmap(kIcons[i].xpm);
      parsed.icons[i] = QIcon(parsed.pixmaps[i]);
      parsed.made[i] = true;
    }
    return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

const QPixmap& MailboxPixmap(int id) {
  const int index = Made(id);
  return index < 0 ? Pictures().noPixmap : Pictures().pixmaps[index];
}

const QIcon& MailboxIcon(int id) {
  const int index = Made(id);
  return index < 0 ? Pictures().noIcon : Pictures().icons[index];
}

int IconNumber(HICON icon) {
  if (icon == 0) return 0;
  for (const IconResource& resource : kIcons) {
    if (LoadIconA(0, resource.id) == icon) return resource.id;
  }
  return 0;
}

}  // namespace platform::window
