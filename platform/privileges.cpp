// Capabilities through libcap.
#include "platform/privileges.h"

#include <sys/capability.h>
#include <unistd.h>

namespace platform {

namespace {
constexpr uid_t ROOT_USER = 0;
}

bool HoldsBindRightWithoutRoot() {
  // Root normally has this capability anyway, so the set is read only for other effective users.
  if (::geteuid() == ROOT_USER) return false;
  cap_t capabilities = cap_get_proc();
  if (capabilities == nullptr) return false;
  cap_flag_value_t value = CAP_CLEAR;
  const bool read = cap_get_flag(capabilities, CAP_NET_BIND_SERVICE, CAP_EFFECTIVE, &value) == 0;
  // The answer is already copied into value, so the allocated set is released on both outcomes.
  cap_free(capabilities);
  return read && value == CAP_SET;
}

}  // namespace platform
