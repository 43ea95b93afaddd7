// The program's two icons (105 the closed mailbox, 106 the open one with a
// letter), drawn as 32 x 32, 16-colour XPM files in resources/.
#pragma once

#include <QPixmap>

#include "platform/types.h"

namespace platform::window {

// The picture of icon `id`; a null pixmap for a number without icon.
QPixmap MailboxPixmap(int id);
// The icon number behind a handle from LoadIconA; 0 for none or unknown.
int IconNumber(HICON icon);

}  // namespace platform::window
