// Addresses read with libcurl's URL parser: the few parts the shell decides on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velm {

struct UrlParts {
    std::string scheme; // lower case
    std::string path;   // as written (still percent-encoded), dot segments resolved; "/" at least
    std::optional<std::string> query; // without the "?"
    std::string text;                 // the whole address as the parser writes it
};

// Nothing for text that is not an absolute URL ("scheme://..."); any scheme is read.
std::optional<UrlParts> parse_url(std::string_view text);

// An application/x-www-form-urlencoded query as name and value pairs in order: "+" is a
// space, percent escapes are decoded, a pair without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

} // namespace velm
