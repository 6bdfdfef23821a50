// What each executable carries into the host: identity, stored pages, switches.
#pragma once

#include "core/base/result.h"
#include "core/identity/app_identity.h"
#include "core/identity/role.h"
#include "host/gtk/page_store.h"

#include <string>
#include <vector>

namespace velm::gtk {

struct HostContext {
    Role role;
    const AppIdentity* identity;
    PageStore pages;
    // --automation: the main window can be driven through WebKitWebDriver.
    bool automation;
    // The role's memory settings for WebKit, or WebKit's own defaults (for comparisons).
    bool tuned_web_settings;
    // --kiosk: started by the kiosk session, alone on the compositor's output.
    bool kiosk = false;
};

// Builds the context from the command line (without the program name). Fails when the stored
// pages are damaged or the bootstrap page is missing.
Result<HostContext> build_host_context(Role role, const std::vector<std::string>& args);

} // namespace velm::gtk
