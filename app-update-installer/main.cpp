// velm-update-installer: started by the shell with a verified package; replaces the installed
// application folder once the shell has ended and starts the shell again.
#include "core/update/install.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto request = velm::parse_installer_arguments(args);
    if (!request) {
        std::fprintf(stderr, "%s\n", request.error().c_str());
        return 2;
    }
    auto done = velm::install_update(request.value());
    if (!done) {
        std::fprintf(stderr, "velm-update-installer: %s\n", done.error().c_str());
        return 1;
    }
    return 0;
}
