/*
 * Asks uname for the node name; a failed call gives "".
 */
#include "utils/hostname.h"

#include <sys/utsname.h>

namespace kopa::utils {

std::string Hostname() {
  struct utsname names;
  if (::uname(&names) != 0) return "";
  return names.nodename;
}

}  // namespace kopa::utils
