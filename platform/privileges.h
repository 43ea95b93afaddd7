// What the process may do beyond an ordinary user's rights.
//
// HoldsBindRightWithoutRoot: true when the effective user is not root but the
// effective capability set holds CAP_NET_BIND_SERVICE (the right to bind
// ports below 1024, granted to the installed program by its package). False
// when the capabilities cannot be read.
#pragma once

namespace platform {

bool HoldsBindRightWithoutRoot();

}  // namespace platform
