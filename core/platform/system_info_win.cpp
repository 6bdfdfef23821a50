// GetNativeSystemInfo, so that a 32-bit build on 64-bit Windows still names the machine.
#include "core/platform/system_info.h"

#include <windows.h>

namespace velm {

std::string system_name() {
    return "windows";
}

std::string machine_name() {
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
        return "x86_64";
    case PROCESSOR_ARCHITECTURE_ARM64:
        return "aarch64";
    case PROCESSOR_ARCHITECTURE_INTEL:
        return "x86";
    default:
        return "unknown";
    }
}

std::string executable_file_name(std::string_view stem) {
    return std::string(stem) + ".exe";
}

} // namespace velm
