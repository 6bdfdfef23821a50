// XDG base directories and the user-dirs desktop entry.
#include "core/platform/known_folders.h"

#include "core/platform/os_error.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace velm {

namespace fs = std::filesystem;

namespace {

// Every lookup that cannot find a folder fails with this one text.
Error unknown() {
    return Error{std::string(k_unknown_path)};
}

// An environment value counts only when it is an absolute path, as the XDG rules say.
std::optional<fs::path> absolute_env(const char* name) {
    // An unset or empty variable and a relative value all fall through to the next source.
    const char* value = std::getenv(name);
    if (!value || value[0] != '/')
        return std::nullopt;
    return fs::path(value);
}

Result<fs::path> xdg_dir(const char* variable, const char* fallback_under_home) {
    if (auto path = absolute_env(variable))
        return *path;
    auto home = home_dir();
    // HOME's failure is passed on unchanged, so a missing home makes every derived folder fail
    // too.
    if (!home)
        return home;
    return home.value() / fallback_under_home;
}

// Reads one entry of user-dirs.dirs: NAME="$HOME/sub" or NAME="/abs". Other forms are ignored,
// as xdg-user-dirs itself writes only these two.
std::optional<fs::path> user_dirs_entry(std::string_view name) {
    auto config = config_home();
    if (!config)
        return std::nullopt;
    // A missing or unreadable file gives no lines, and the lookup ends with nothing.
    std::ifstream file(config.value() / "user-dirs.dirs");
    std::string line;
    while (std::getline(file, line)) {
        auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
            continue;
        std::string_view rest(line);
        rest.remove_prefix(start);
        // Requiring =" right after the name keeps a longer name that shares this prefix from
        // matching.
        if (!rest.starts_with(name) || rest.substr(name.size(), 2) != "=\"")
            continue;
        rest.remove_prefix(name.size() + 2);
        auto close = rest.find('"');
        // The first line with this name decides: an unclosed quote or a form other than $HOME or
        // absolute ends the search instead of trying later lines.
        if (close == std::string_view::npos)
            return std::nullopt;
        std::string_view value = rest.substr(0, close);
        // Example: "$HOME/Desk" gives home/Desk, "$HOME//x" gives home/x, and "$HOME" alone gives
        // home itself.
        if (value == "$HOME" || value.starts_with("$HOME/")) {
            auto home = home_dir();
            if (!home)
                return std::nullopt;
            value.remove_prefix(5);
            while (value.starts_with('/'))
                value.remove_prefix(1);
            return value.empty() ? home.value() : home.value() / fs::path(std::string(value));
        }
        if (value.starts_with('/'))
            return fs::path(std::string(value));
        return std::nullopt;
    }
    return std::nullopt;
}

// Order: the environment variable, then user-dirs.dirs, then the folder under home.
Result<fs::path> user_dir(const char* name, const char* fallback_under_home) {
    if (auto path = absolute_env(name))
        return *path;
    if (auto path = user_dirs_entry(name))
        return *path;
    auto home = home_dir();
    if (!home)
        return home;
    return home.value() / fallback_under_home;
}

} // namespace

Result<fs::path> home_dir() {
    if (auto home = absolute_env("HOME"))
        return *home;
    return unknown();
}

Result<fs::path> config_home() {
    return xdg_dir("XDG_CONFIG_HOME", ".config");
}

Result<fs::path> data_home() {
    return xdg_dir("XDG_DATA_HOME", ".local/share");
}

Result<fs::path> desktop_dir() {
    return user_dir("XDG_DESKTOP_DIR", "Desktop");
}

Result<fs::path> download_dir() {
    return user_dir("XDG_DOWNLOAD_DIR", "Downloads");
}

Result<fs::path> executable_path() {
    // readlink does not terminate its output, so the string is cut to the returned length.
    std::string buffer(4096, '\0');
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0)
        return os_error(errno);
    buffer.resize(static_cast<size_t>(length));
    return fs::path(buffer);
}

} // namespace velm
