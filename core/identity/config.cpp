// shell-config.json: strict reading (duplicates refused through the SAX interface), atomic
// replacement on save.
#include "core/identity/config.h"

#include "core/platform/file.h"
#include "core/platform/file_write.h"
#include "core/platform/known_folders.h"
#include "core/text/utf8.h"

#include <set>
#include <vector>

namespace velm {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view k_file_name = "shell-config.json";

// Builds the DOM like the library's own parser, but refuses a key that repeats in an object
// and nesting deeper than the record could ever need.
class DuplicateRefusingSax : public nlohmann::detail::json_sax_dom_parser<json> {
public:
    // The second argument turns off exceptions in the base parser, so a syntax error or a refused
    // callback comes back as false from sax_parse and parse_config_text answers nothing instead of
    // throwing.
    explicit DuplicateRefusingSax(json& result) : json_sax_dom_parser(result, false) {}

    // Objects and arrays share one depth counter; with a limit of 64 the 65th nested opening
    // returns false and stops the parse. Each object gets a fresh key set, so the same key in a
    // nested or sibling object is still allowed.
    bool start_object(std::size_t length) {
        if (++m_depth > k_max_config_depth)
            return false;
        m_keys.emplace_back();
        return json_sax_dom_parser::start_object(length);
    }
    bool start_array(std::size_t length) {
        if (++m_depth > k_max_config_depth)
            return false;
        return json_sax_dom_parser::start_array(length);
    }
    bool end_array() {
        --m_depth;
        return json_sax_dom_parser::end_array();
    }
    // A failed insert means the key already appeared in this object, so
    // {"serverUrl":"a","serverUrl":"b"} is refused whole rather than one of the values quietly
    // winning.
    bool key(string_t& name) {
        if (!m_keys.back().insert(name).second)
            return false;
        return json_sax_dom_parser::key(name);
    }
    // Dropping the innermost set keeps m_keys.back() on the object whose keys key() is checking.
    bool end_object() {
        --m_depth;
        m_keys.pop_back();
        return json_sax_dom_parser::end_object();
    }

private:
    // One set of seen keys per object still open, innermost last.
    std::vector<std::set<std::string>> m_keys;
    std::size_t m_depth = 0;
};

// Compact output with non-ASCII kept as is; invalid UTF-8 becomes U+FFFD instead of throwing, and
// quotation marks and backslashes are escaped, so a value cannot end its JSON string early.
std::string json_string(const std::string& text) {
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

std::string_view server_launch_name(ServerLaunch launch) {
    return launch == ServerLaunch::Dev ? "dev" : "bundled";
}

std::optional<ServerLaunch> server_launch_from_name(std::string_view name) {
    if (name == "dev")
        return ServerLaunch::Dev;
    if (name == "bundled")
        return ServerLaunch::Bundled;
    return std::nullopt;
}

// Length first, then each character; an upper-case A to F fails the check.
bool is_announced_server_id(std::string_view text) {
    constexpr std::size_t k_digits = 32;
    if (text.size() != k_digits)
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool is_announced_server_key(std::string_view text) {
    constexpr std::size_t k_digits = 64;
    return text.size() == k_digits &&
           text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// With the identifier com.velm.tv this gives <config home>/com.velm.tv/shell-config.json; the
// config home's error is passed on unchanged.
Result<fs::path> config_path(const AppIdentity& identity) {
    auto home = config_home();
    if (!home)
        return Error{home.error()};
    return home.value() / std::string(identity.identifier) / std::string(k_file_name);
}

std::optional<ShellConfig> config_from_json(const json& value) {
    if (!value.is_object())
        return std::nullopt;
    ShellConfig config;
    // A missing or null serverUrl leaves it unset; any other non-string type makes the whole
    // record unreadable, unlike the announced keys below.
    if (auto url = value.find("serverUrl"); url != value.end() && !url->is_null()) {
        if (!url->is_string())
            return std::nullopt;
        config.server_url = url->get<std::string>();
    }
    // Same rule as serverUrl, and a string other than exactly "dev" or "bundled" refuses the
    // record too.
    if (auto launch = value.find("serverLaunch"); launch != value.end() && !launch->is_null()) {
        if (!launch->is_string())
            return std::nullopt;
        config.server_launch = server_launch_from_name(launch->get_ref<const std::string&>());
        if (!config.server_launch)
            return std::nullopt;
    }
    // A hint only: whatever stands there never makes the address unreadable.
    if (auto id = value.find("announcedServerId");
        id != value.end() && id->is_string() &&
        is_announced_server_id(id->get_ref<const std::string&>()))
        config.announced_server_id = id->get<std::string>();
    // The key is read only once the identifier was accepted, and the seen number only once the key
    // was, so a later field never stands without the ones before it.
    if (auto key = value.find("announcedServerKey");
        config.announced_server_id && key != value.end() && key->is_string() &&
        is_announced_server_key(key->get_ref<const std::string&>()))
        config.announced_server_key = key->get<std::string>();
    // is_number_unsigned fails for a negative number or a fraction, which is then ignored like a
    // missing key.
    if (auto seen = value.find("announcedServerSeen");
        config.announced_server_key && seen != value.end() && seen->is_number_unsigned())
        config.announced_server_seen = seen->get<std::uint64_t>();
    return config;
}

// The UTF-8 check covers the whole text before parsing, so bad bytes in any string, even under an
// ignored key, make the file unreadable.
std::optional<ShellConfig> parse_config_text(std::string_view text) {
    // The library would skip a byte-order mark; the file format does not allow one.
    if (text.starts_with("\xEF\xBB\xBF") || !utf8_valid(text))
        return std::nullopt;
    json value;
    DuplicateRefusingSax sax(value);
    // Strict: anything but white space after the value fails the parse.
    if (!json::sax_parse(text, &sax, json::input_format_t::json, true, false))
        return std::nullopt;
    return config_from_json(value);
}

ShellConfig load_config_from(const fs::path& path) {
    // Whatever stands in place of the file (a folder, a pipe nobody writes to, a device that
    // never ends) or a file grown beyond any record reads as unreadable, without waiting.
    auto file = File::open_regular(path);
    if (!file)
        return {};
    auto text = file.value().read_to_end(k_max_config_bytes);
    if (!text)
        return {};
    // Text that does not parse reads as the empty record too, the same as a missing file.
    return parse_config_text(text.value()).value_or(ShellConfig{});
}

ShellConfig load_config(const AppIdentity& identity) {
    auto path = config_path(identity);
    if (!path)
        return {};
    return load_config_from(path.value());
}

std::string format_config(const ShellConfig& config) {
    std::string text = "{\n  \"serverUrl\": ";
    text += config.server_url ? json_string(*config.server_url) : "null";
    text += ",\n  \"serverLaunch\": ";
    text += config.server_launch
                ? json_string(std::string(server_launch_name(*config.server_launch)))
                : "null";
    // Announced members are added only when set, each after a comma on a new line, so an unset one
    // leaves no line at all.
    if (config.announced_server_id) {
        text += ",\n  \"announcedServerId\": ";
        text += json_string(*config.announced_server_id);
    }
    if (config.announced_server_key) {
        text += ",\n  \"announcedServerKey\": ";
        text += json_string(*config.announced_server_key);
    }
    if (config.announced_server_seen)
        text += ",\n  \"announcedServerSeen\": " + std::to_string(*config.announced_server_seen);
    text += "\n}";
    return text;
}

// ordered_json keeps insertion order, which fixes the answer's key order; announced_server_seen is
// never part of the answer.
nlohmann::ordered_json config_answer(Role role, const ShellConfig& config) {
    nlohmann::ordered_json answer;
    answer["role"] = role_wire_name(role);
    answer["serverUrl"] = config.server_url ? nlohmann::ordered_json(*config.server_url) : nullptr;
    answer["serverLaunch"] =
        config.server_launch
            ? nlohmann::ordered_json(std::string(server_launch_name(*config.server_launch)))
            : nullptr;
    if (config.announced_server_id)
        answer["announcedServerId"] = *config.announced_server_id;
    if (config.announced_server_key)
        answer["announcedServerKey"] = *config.announced_server_key;
    return answer;
}

Result<void> save_config_to(const fs::path& path, const ShellConfig& config) {
    std::string text = format_config(config);
    // The size is checked before any folder is created, so a refused record changes nothing on
    // disk.
    if (text.size() > k_max_config_bytes)
        return Error{"the configuration is too large to be saved"};
    // A failure to create the parent folder is returned as is, and no write is tried.
    if (auto made = make_directories(path.parent_path()); !made)
        return made;
    return replace_file_contents(path, text);
}

Result<void> save_config_file(const AppIdentity& identity, const ShellConfig& config) {
    auto path = config_path(identity);
    if (!path)
        return Error{path.error()};
    return save_config_to(path.value(), config);
}

} // namespace velm
