// dpkg's file lists: one absolute path a line, written by dpkg as root. Read line by line with a
// bound on each, so a huge list costs time, never memory.
#include "core/platform/package_owner.h"

#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

namespace velm {

namespace {

// A line longer than any path is passed over in pieces and never matches.
constexpr std::size_t k_max_line = 4096;

// `dir` as a list names it: absolute from `root`, without a trailing separator.
std::string as_listed(const std::filesystem::path& dir, const std::filesystem::path& root) {
    std::filesystem::path relative =
        dir.lexically_normal().lexically_relative(root.lexically_normal());
    if (relative.empty() || *relative.begin() == "..")
        return {};
    std::string text = "/" + relative.string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text == "/." ? std::string("/") : text;
}

bool list_names(const std::filesystem::path& list, const std::vector<std::string>& wanted) {
    std::FILE* file = std::fopen(list.c_str(), "re");
    if (!file)
        return false;
    bool found = false;
    char line[k_max_line + 2];
    bool whole = true; // the buffer starts at a line's start
    while (!found && std::fgets(line, sizeof line, file)) {
        std::string_view text(line);
        bool ends = (!text.empty() && text.back() == '\n') || std::feof(file);
        if (!text.empty() && text.back() == '\n')
            text.remove_suffix(1);
        if (whole && ends) {
            for (const std::string& name : wanted)
                found = found || text == name;
        }
        whole = ends;
    }
    std::fclose(file);
    return found;
}

} // namespace

bool package_manager_owns(const std::filesystem::path& dir, const std::filesystem::path& root) {
    std::vector<std::string> wanted;
    std::error_code error;
    for (const auto& [path, base] :
         {std::pair{dir, root}, std::pair{std::filesystem::weakly_canonical(dir, error),
                                          std::filesystem::weakly_canonical(root, error)}}) {
        std::string listed = as_listed(path, base);
        if (!listed.empty() && listed != "/")
            wanted.push_back(listed);
    }
    if (wanted.empty())
        return false;
    for (const auto& entry :
         std::filesystem::directory_iterator(root / "var/lib/dpkg/info", error)) {
        const std::filesystem::path& path = entry.path();
        if (path.extension() == ".list" && entry.is_regular_file(error) && list_names(path, wanted))
            return true;
    }
    return false;
}

} // namespace velm
