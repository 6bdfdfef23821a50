// The support report a technician saves to the Desktop from the fallback panel.
#pragma once

#include "core/base/result.h"
#include "core/identity/app_identity.h"
#include "core/identity/role.h"
#include "core/server/output_log.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velm {

// The supervisor line of client and TV reports.
inline constexpr std::string_view k_not_supervised = "not supervised";
// What a clock before 1970 fails the report with.
inline constexpr std::string_view k_clock_before_epoch = "second time provided was later than self";

struct DiagnosticsSnapshot {
    std::string generated_at;
    std::string role;
    std::string version;
    std::string os;
    std::string arch;
    std::string supervisor;
    // "on", or "off (why)": whether the web content runs in the engine's sandbox.
    std::string web_sandbox;
    std::optional<std::string> server_url;
    std::optional<std::string> log_path;
    std::vector<ArchiveEntry> archives; // gathered only with a log_path
    std::string tail;                   // likewise
    // "none", or the manager, the unit and the restarts of the last hour (service_record.h);
    // shown after the sandbox line.
    std::string service_manager = "none";
};

std::string render_report(const DiagnosticsSnapshot& snapshot);

// "velm-diagnostics-admin-20260909-121359.txt".
std::string diagnostics_file_name(Role role, std::int64_t seconds_since_epoch);

// Gathers, renders and writes the report to the Desktop; answers the bare file name. The clock
// is read once; now_seconds stands in for it in tests (nothing means before 1970). web_sandbox
// is the report's sandbox value as it stands, service_manager its service manager line's.
Result<std::string> save_diagnostics(const AppIdentity& identity, Role role,
                                     std::string_view supervisor, std::string_view web_sandbox,
                                     std::string_view service_manager = "none");
Result<std::string> save_diagnostics_at(const AppIdentity& identity, Role role,
                                        std::string_view supervisor, std::string_view web_sandbox,
                                        std::optional<std::int64_t> now_seconds,
                                        std::string_view service_manager = "none");

} // namespace velm
