// uname(2).
#include "core/platform/system_info.h"

#include <sys/utsname.h>

namespace velm {

// Linux is the only POSIX system this build names.
std::string system_name() {
    return "linux";
}

std::string machine_name() {
    utsname info{};
    // When uname fails, the machine is reported as "unknown" and never as an empty name.
    if (uname(&info) != 0)
        return "unknown";
    return info.machine;
}

std::string executable_file_name(std::string_view stem) {
    return std::string(stem);
}

} // namespace velm
