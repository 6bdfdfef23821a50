// The per-machine settings file shell-config.json: read afresh at every use, written whole.
#pragma once

#include "core/base/result.h"
#include "core/identity/app_identity.h"
#include "core/identity/role.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velm {

enum class ServerLaunch {
    Dev,
    Bundled,
};

// "dev" or "bundled".
std::string_view server_launch_name(ServerLaunch launch);
// Exactly "dev" or "bundled"; any other spelling is nothing.
std::optional<ServerLaunch> server_launch_from_name(std::string_view name);

// Whether the text is an announced server's identifier: 32 lower-case hexadecimal digits.
bool is_announced_server_id(std::string_view text);
// Whether the text is an announced server's public key: 64 lower-case hexadecimal digits.
bool is_announced_server_key(std::string_view text);

struct ShellConfig {
    std::optional<std::string> server_url;     // JSON key serverUrl
    std::optional<ServerLaunch> server_launch; // JSON key serverLaunch
    // JSON key announcedServerId: the identifier of the announced shop server that serverUrl was
    // chosen from; absent for a typed address, which is never replaced. Written only when set,
    // so the file keeps its four lines otherwise; older shells ignore the key.
    std::optional<std::string> announced_server_id = {};
    // JSON key announcedServerKey: the public key that server signed its announcement with when
    // it was chosen (64 lower-case hexadecimal digits), pinned beside its identifier. Only
    // announcements that check against it are followed. A hint like the identifier: anything
    // malformed there reads as not set. Kept only together with the identifier.
    std::optional<std::string> announced_server_key = {};
    // JSON key announcedServerSeen: the greatest signed number of that server's announcements
    // that the saved address came from; an announcement numbered no higher is not followed.
    std::optional<std::uint64_t> announced_server_seen = {};

    bool operator==(const ShellConfig&) const = default;
};

// The configuration folder (XDG config home, then the identifier) joined with
// "shell-config.json"; "unknown path" when the config home cannot be determined.
Result<std::filesystem::path> config_path(const AppIdentity& identity);

// The file holds four short lines; anything larger is not a configuration the shell wrote.
inline constexpr std::size_t k_max_config_bytes = 256 * 1024;
// Arrays and objects nested deeper than this (in ignored keys) make the text unreadable.
inline constexpr std::size_t k_max_config_depth = 64;

// Never fails: a missing, unreadable or malformed file reads as the empty record, and so does
// anything but a regular file (a pipe, a device) and a file over k_max_config_bytes.
ShellConfig load_config(const AppIdentity& identity);
ShellConfig load_config_from(const std::filesystem::path& path);

// Writes the record whole, creating missing folders. The old content survives any failure.
// A record whose text would be over k_max_config_bytes is refused: it would not read back.
Result<void> save_config_file(const AppIdentity& identity, const ShellConfig& config);
Result<void> save_config_to(const std::filesystem::path& path, const ShellConfig& config);

// The file's text as read: nothing when the text is not exactly one valid record.
std::optional<ShellConfig> parse_config_text(std::string_view text);
// A parsed JSON value read by the same rules as the file (object, known keys typed, others
// ignored); nothing when it does not hold the record. An announcedServerId that is not an
// identifier (32 lower-case hexadecimal digits) reads as not set and costs nothing else.
std::optional<ShellConfig> config_from_json(const nlohmann::json& value);
// The exact layout the shell writes: four lines, two-space indent, no final line break; a member
// line each for announcedServerId, announcedServerKey and announcedServerSeen when set.
std::string format_config(const ShellConfig& config);
// What get_config answers: role, serverUrl, serverLaunch in that order, unset as null; then
// announcedServerId and announcedServerKey when they are set.
nlohmann::ordered_json config_answer(Role role, const ShellConfig& config);

} // namespace velm
