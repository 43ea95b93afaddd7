#include "platform/qt/icons.h"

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

}  // namespace

QPixmap MailboxPixmap(int id) {
  for (const IconResource& icon : kIcons) {
    if (icon.id == id) return QPixmap(icon.xpm);
  }
  return QPixmap();
}

int IconNumber(HICON icon) {
  if (icon == 0) return 0;
  for (const IconResource& resource : kIcons) {
    if (LoadIconA(0, resource.id) == icon) return resource.id;
  }
  return 0;
}

}  // namespace platform::window
