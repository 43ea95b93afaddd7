// The program's two icons (105 the closed mailbox, 106 the open one with a
// letter), drawn as 32 x 32, 16-colour XPM files in resources/.
//
// Each picture is parsed once, at its first use (the application must exist
// by then), and kept for the rest of the run: a delivery shows the open
// mailbox, and parsing the XPM again each time would cost more than serving
// the message. The references stay valid until the process ends; callers
// copy them (a cheap shared copy) or compare against them.
#pragma once

#include <QIcon>
#include <QPixmap>

#include "platform/types.h"

namespace platform::window {

// The picture of icon `id`; a null pixmap for a number without icon.
const QPixmap& MailboxPixmap(int id);
// The same picture as an icon, for windows and the tray; a null icon for a
// number without icon.
const QIcon& MailboxIcon(int id);
// The icon number behind a handle from LoadIconA; 0 for none or unknown.
int IconNumber(HICON icon);

}  // namespace platform::window
