// Windows has no user service manager that the shell reports to: always unmanaged.
#include "core/platform/service_notify.h"

namespace velm {

const ServiceManagerInfo& service_manager_info() {
    static const ServiceManagerInfo none{};
    return none;
}

void notify_service_ready() {}

void notify_service_alive() {}

} // namespace velm
