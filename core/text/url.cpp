// Addresses read with libcurl's URL parser: the few parts the shell decides on.
#include "core/text/url.h"

#include <curl/curl.h>

#include <climits>
#include <memory>

namespace velm {

namespace {

// Deleters that release the parser handle and each string libcurl returns on every return path.
struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextFree {
    void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextFree>;

// A copy of one part of the parsed address, or nothing when curl_url_get fails, as for a missing
// query; libcurl's buffer is freed when owned leaves scope.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, 0) != CURLUE_OK)
        return std::nullopt;
    CurlText owned(text);
    return std::string(text);
}

// Turning '+' into a space before percent decoding keeps an escaped plus: "a+b%2Bc" gives "a b+c".
std::string percent_decoded(std::string text) {
    for (char& c : text)
        if (c == '+')
            c = ' ';
    // curl_easy_unescape takes an int length, so longer text comes back with only its pluses
    // replaced.
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        return text;
    int length = 0;
    CurlText decoded(
        curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length));
    // When decoding fails, the text with pluses replaced is returned instead of nothing.
    if (!decoded)
        return text;
    // Copies by the returned length rather than up to a NUL, so a decoded %00 stays in the string.
    return std::string(decoded.get(), static_cast<std::size_t>(length));
}

} // namespace

std::optional<UrlParts> parse_url(std::string_view text) {
    // The parser reads a C string: an embedded NUL would cut the address short unseen.
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    if (!url)
        return std::nullopt;
    std::string owned(text);
    // CURLU_NON_SUPPORT_SCHEME lets schemes that libcurl cannot fetch parse as well.
    if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK)
        return std::nullopt;
    auto scheme = part(url.get(), CURLUPART_SCHEME);
    auto path = part(url.get(), CURLUPART_PATH);
    auto whole = part(url.get(), CURLUPART_URL);
    // Scheme, path and whole text must all be present; only the query may be absent.
    if (!scheme || !path || !whole)
        return std::nullopt;
    return UrlParts{
        .scheme = std::move(*scheme),
        .path = std::move(*path),
        .query = part(url.get(), CURLUPART_QUERY),
        .text = std::move(*whole),
    };
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    // The <= gives one pass for an empty query and one after a trailing '&'; empty pairs are
    // skipped, so "a=1&&b" gives ("a","1") and ("b","").
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos)
            end = query.size();
        std::string_view pair = query.substr(start, end - start);
        if (!pair.empty()) {
            // Only the first '=' splits: "k=a=b" gives name "k" and value "a=b".
            std::size_t equals = pair.find('=');
            std::string_view name = pair.substr(0, equals);
            std::string_view value =
                equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1);
            pairs.emplace_back(percent_decoded(std::string(name)),
                               percent_decoded(std::string(value)));
        }
        start = end + 1;
    }
    return pairs;
}

} // namespace velm
