// Semantic Versioning: reading a version and ordering two by precedence.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velm {

struct SemVer {
    unsigned long long major = 0;
    unsigned long long minor = 0;
    unsigned long long patch = 0;
    // Dot-separated identifiers after "-"; empty for a release. Build metadata is dropped: it
    // takes no part in precedence.
    std::vector<std::string> pre_release;
};

// Nothing unless the text is a complete version ("2.0.0", "2.1.0-beta.2+build.7"). A leading
// "v" is accepted, as update servers often write one.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: numbers, then a pre-release below its release, identifiers compared one by one
// (numeric ones as numbers and below alphanumeric ones, a shorter list below a longer one).
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

// Whether `offered` is newer than `current`; false when either cannot be read.
bool is_newer_version(std::string_view offered, std::string_view current);

} // namespace velm
