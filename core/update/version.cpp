// Semantic Versioning 2.0.0 reading and precedence.
#include "core/update/version.h"

#include <algorithm>
#include <charconv>

namespace velm {

namespace {

// Empty text is never digits, so an empty field or identifier is never taken as a number.
bool is_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Empty text is rejected here, so "1.0.0-" or "1.0.0-a..b" fails when its parts are checked.
bool is_identifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

// A numeric field: digits, no leading zero, fits 64 bits.
std::optional<unsigned long long> number(std::string_view s) {
    // "0" passes but "01" is rejected.
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0'))
        return std::nullopt;
    unsigned long long value = 0;
    // from_chars reports an error past 64 bits, so "18446744073709551616" gives nothing.
    auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc{} || end != s.data() + s.size())
        return std::nullopt;
    return value;
}

// There is always at least one part: "" gives one empty part, and "1..2" gives "1", "", "2", so
// empty pieces reach the callers' checks.
std::vector<std::string_view> split(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = s.find(separator);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        s.remove_prefix(at + 1);
    }
}

// Same-length digit strings without leading zeros order alike by text and by value; "9" against
// "10" is settled by size, 1 < 2, so less.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    bool a_numeric = is_digits(a), b_numeric = is_digits(b);
    if (a_numeric && b_numeric) {
        // Without leading zeros, the longer number is the larger; this also holds past 64 bits.
        if (a.size() != b.size())
            return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    // A numeric identifier sorts below an alphanumeric one: "1" < "alpha".
    if (a_numeric != b_numeric)
        return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0; // ASCII order
}

} // namespace

// Build metadata is cut at the first '+' before the '-' search, so in "1.0.0+a-b" the dash is not
// read as a pre-release. The first '-' then splits, so "1.0.0-x-y" has the pre-release "x-y".
std::optional<SemVer> parse_semver(std::string_view text) {
    if (!text.empty() && text.front() == 'v')
        text.remove_prefix(1);
    // Metadata is checked for valid identifiers, then dropped.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        for (std::string_view part : split(text.substr(plus + 1), '.'))
            if (!is_identifier(part))
                return std::nullopt;
        text = text.substr(0, plus);
    }
    std::string_view core = text;
    std::string_view pre;
    bool has_pre = false;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        pre = text.substr(dash + 1);
        has_pre = true;
    }
    auto numbers = split(core, '.');
    if (numbers.size() != 3)
        return std::nullopt;
    SemVer version;
    auto major = number(numbers[0]), minor = number(numbers[1]), patch = number(numbers[2]);
    if (!major || !minor || !patch)
        return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    if (has_pre) {
        for (std::string_view part : split(pre, '.')) {
            // Numeric pre-release identifiers must not have leading zeros, so "1.0.0-01" fails.
            if (!is_identifier(part) || (is_digits(part) && part.size() > 1 && part[0] == '0'))
                return std::nullopt;
            version.pre_release.emplace_back(part);
        }
    }
    return version;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0)
        return c;
    if (auto c = a.minor <=> b.minor; c != 0)
        return c;
    if (auto c = a.patch <=> b.patch; c != 0)
        return c;
    // A release is above any of its pre-releases.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    // The shared prefix is compared first, then length decides: "alpha" < "alpha.1".
    std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < n; ++i)
        if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0)
            return c;
    return a.pre_release.size() <=> b.pre_release.size();
}

// Equal versions give false, and so does an unreadable offered or current version.
bool is_newer_version(std::string_view offered, std::string_view current) {
    auto a = parse_semver(offered), b = parse_semver(current);
    return a && b && compare_semver(*a, *b) == std::strong_ordering::greater;
}

} // namespace velm
