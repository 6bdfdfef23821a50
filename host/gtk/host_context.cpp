// What each executable carries into the host: identity, stored pages, switches.
#include "host/gtk/host_context.h"

#include <cstdlib>
#include <string_view>

namespace velm::gtk {

Result<HostContext> build_host_context(Role role, const std::vector<std::string>& args) {
    bool automation = false;
    bool kiosk = false;
    // Other arguments are ignored: a second copy's command line means nothing to the shell.
    for (const std::string& arg : args) {
        automation = automation || arg == "--automation";
        kiosk = kiosk || arg == "--kiosk";
    }
    auto pages = PageStore::create(embedded_pages());
    if (!pages)
        return Error{pages.error()};
    // Benchmarks compare against WebKit's defaults; nothing else reads this.
    const char* defaults = std::getenv("VELM_WEBKIT_DEFAULTS");
    bool tuned = !(defaults && std::string_view(defaults) == "1");
    return HostContext{
        .role = role,
        .identity = &app_identity(role),
        .pages = std::move(pages).value(),
        .automation = automation,
        .tuned_web_settings = tuned,
        .kiosk = kiosk,
    };
}

} // namespace velm::gtk
