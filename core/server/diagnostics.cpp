// Report gathering and rendering.
#include "core/server/diagnostics.h"

#include "core/identity/config.h"
#include "core/platform/file.h"
#include "core/platform/file_write.h"
#include "core/platform/known_folders.h"
#include "core/platform/path_text.h"
#include "core/platform/system_info.h"
#include "core/text/utc_time.h"

#include <cstdio>

namespace velm {

namespace {

// The heading in render_report spells out 65536, so a change here needs a change there too.
constexpr std::uint64_t k_report_tail_bytes = 65536;

} // namespace

// The header lines are always written. The log section appears only when log_path is set, which
// save_diagnostics_at does only for the admin role with a known output log.
std::string render_report(const DiagnosticsSnapshot& s) {
    std::string out;
    auto line = [&out](std::string_view text) {
        out += text;
        out += '\n';
    };
    line("Velm shell diagnostics");
    line("Generated at: " + s.generated_at);
    line("Role: " + s.role);
    line("Shell version: " + s.version);
    line("System: " + s.os + " " + s.arch);
    line("Web content sandbox: " + s.web_sandbox);
    line("Service manager: " + s.service_manager);
    line("Server URL: " + (s.server_url ? *s.server_url : std::string("not set")));
    line("Supervisor: " + s.supervisor);
    // Client and TV reports end here, after the Supervisor line.
    if (!s.log_path)
        return out;
    line("");
    line("Server output log: " + *s.log_path);
    line("Archives:");
    if (s.archives.empty())
        line("  none");
    for (const auto& archive : s.archives)
        line("  " + archive.name + " (" + std::to_string(archive.size) + " bytes)");
    line("");
    line("Last 65536 bytes of server output:");
    out += s.tail;
    // The tail is copied raw; a newline is added when it lacks one, including when it is empty, so
    // the report always ends with a newline.
    if (!s.tail.ends_with('\n'))
        out += '\n';
    return out;
}

std::string diagnostics_file_name(Role role, std::int64_t seconds) {
    UtcDateTime t = utc_from_seconds(seconds);
    // The format gives YYYYMMDD-HHMMSS; 48 bytes leave room for a year wider than four digits, and
    // snprintf truncates rather than overflows.
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%04lld%02d%02d-%02d%02d%02d",
                  static_cast<long long>(t.year), t.month, t.day, t.hour, t.minute, t.second);
    return "velm-diagnostics-" + std::string(role_wire_name(role)) + "-" + stamp + ".txt";
}

Result<std::string> save_diagnostics_at(const AppIdentity& identity, Role role,
                                        std::string_view supervisor, std::string_view web_sandbox,
                                        std::optional<std::int64_t> now_seconds,
                                        std::string_view service_manager) {
    // Nothing stands for a clock before 1970, which fails the report before anything is gathered.
    if (!now_seconds)
        return Error{std::string(k_clock_before_epoch)};

    DiagnosticsSnapshot snapshot;
    snapshot.generated_at = utc_timestamp(*now_seconds);
    snapshot.role = role_wire_name(role);
    snapshot.version = identity.version;
    snapshot.os = system_name();
    snapshot.arch = machine_name();
    snapshot.supervisor = supervisor;
    snapshot.web_sandbox = web_sandbox;
    snapshot.service_manager = service_manager;
    snapshot.server_url = load_config(identity).server_url;
    // An admin without a configured URL reports the built-in admin URL; other roles report "not
    // set".
    if (!snapshot.server_url && role == Role::Admin)
        snapshot.server_url = std::string(k_admin_server_url);

    if (role == Role::Admin) {
        // If the log path cannot be found, the report simply has no log section; this is not an
        // error.
        if (auto log = output_log_path(identity)) {
            snapshot.log_path = path_text(log.value());
            snapshot.archives = list_archives(log.value());
            snapshot.tail = read_tail(log.value(), k_report_tail_bytes);
        }
    }

    // The same seconds feed generated_at and the file name, so the two agree. Two saves by one
    // role within one second get the same name.
    std::string name = diagnostics_file_name(role, *now_seconds);
    auto desktop = desktop_dir();
    if (!desktop)
        return Error{desktop.error()};
    // A fresh account may have no Desktop folder yet; the page promises the file
    // is there.
    if (auto made = make_directories(desktop.value()); !made)
        return Error{made.error()};
    auto written = replace_file_contents(desktop.value() / name, render_report(snapshot));
    if (!written)
        return Error{written.error()};
    // The bare name, not the full path, is returned.
    return name;
}

Result<std::string> save_diagnostics(const AppIdentity& identity, Role role,
                                     std::string_view supervisor, std::string_view web_sandbox,
                                     std::string_view service_manager) {
    // The clock is read here once and passed on, so the timestamp is taken a single time.
    return save_diagnostics_at(identity, role, supervisor, web_sandbox, unix_seconds_now(),
                               service_manager);
}

} // namespace velm
