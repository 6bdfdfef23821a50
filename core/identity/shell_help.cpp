/*
 * Builds the text each executable prints for --help from its application identity.
 * service_unit_name derives the systemd user unit from the executable name, kiosk_session gives
 * the login-screen session for client and TV only, and shell_help_text joins both into the usage
 * line, a role description, the service commands, the kiosk paragraph where there is one and a
 * note on the diagnostics report. asks_for_help only decides whether the text is wanted, and
 * shell_help_text returns the text rather than printing it.
 */
#include "core/identity/shell_help.h"

#include "core/identity/app_identity.h"

#include <algorithm>

namespace velm {

// For Role::Tv the executable name velm-tv gives velm-tv.service.
std::string service_unit_name(Role role) {
    return std::string(app_identity(role).executable_name) + ".service";
}

// Admin breaks out of the switch and gets nothing, so its help text has no kiosk paragraph.
std::optional<KioskSession> kiosk_session(Role role) {
    switch (role) {
    case Role::Client:
        return KioskSession{"velm-client-kiosk", "Velm Client (kiosk)"};
    case Role::Tv:
        return KioskSession{"velm-tv-kiosk", "Velm TV (kiosk)"};
    case Role::Admin:
        break;
    }
    return std::nullopt;
}

// Matches whole arguments only, in any position: "--help=x" or "-hv" do not count.
bool asks_for_help(const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(),
                       [](const std::string& arg) { return arg == "--help" || arg == "-h"; });
}

std::string shell_help_text(Role role) {
    const AppIdentity& identity = app_identity(role);
    const std::string exe(identity.executable_name);
    const std::string unit = service_unit_name(role);
    // For the TV this reads "Usage: velm-tv [--help]" followed by a blank line.
    std::string text = "Usage: " + exe + " [--help]\n\n";
    text += std::string(identity.product_name) + " " + std::string(identity.version) + ", ";
    switch (role) {
    case Role::Admin:
        text += "the admin terminal of a Velm shop: starts the shop server on this machine,\n"
                "keeps it running and shows its admin screens.\n";
        break;
    case Role::Client:
        text += "a client terminal of a Velm shop: connects to the shop server at the\n"
                "address a technician enters once on this machine.\n";
        break;
    case Role::Tv:
        text += "the TV display of a Velm shop: shows the shop server's TV page;\n"
                "F11 switches to full screen.\n";
        break;
    }
    text += "A second start only brings the running window to the front.\n\n";
    text += "Kept running by systemd: the user unit " + unit +
            " starts with the graphical session,\n"
            "ends with it, and starts the shell again within 2 seconds after a crash or when it\n"
            "hangs (watchdog).\n"
            "  systemctl --user enable " +
            unit +
            "    start it with every graphical login\n"
            "  systemctl --user status " +
            unit +
            "    whether it runs\n"
            "  journalctl --user -u " +
            unit + "       what it said, and its restarts\n";
    // Only client and TV reach this paragraph; for the TV it names "Velm TV (kiosk)" and the file
    // velm-tv-kiosk.desktop.
    if (auto kiosk = kiosk_session(role)) {
        text += "\nKiosk session \"" + std::string(kiosk->name) + "\" (" +
                std::string(kiosk->file) + ".desktop): " + exe +
                " alone, full screen,\n"
                "with no desktop around it. Choose it at the login screen, or let the display\n"
                "manager log in to it automatically, so that the machine comes back to the shop\n"
                "after a power cut.\n";
    }
    text +=
        "\nThe diagnostics report (\"Save diagnostics\" on the shell's own page, written to the\n"
        "Desktop) says whether a service manager runs the shell and how often it was\n"
        "restarted in the last hour.\n";
    return text;
}

} // namespace velm
