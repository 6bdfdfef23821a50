// Not read on this system yet: an announcement there names no address, so nothing follows it.
#include "core/platform/network_addresses.h"

namespace velm {

std::vector<std::string> local_ipv4_addresses() {
    return {};
}

} // namespace velm
