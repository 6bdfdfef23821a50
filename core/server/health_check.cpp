// The health route asked with libcurl (opened on demand), and the page's rules for its answer.
#include "core/server/health_check.h"

#include "core/platform/curl_on_demand.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>

namespace velm {

namespace {

// The shop server's answer is a few dozen bytes; more is not its answer.
constexpr std::size_t k_max_body_bytes = 64 * 1024;

// Lets a unique_ptr clean up the easy handle on every return after curl_easy_init.
struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

struct Body {
    std::string text;
    bool too_large = false;
};

// The remaining room is compared instead of size plus length; text never exceeds the limit, so the
// subtraction cannot wrap. For example, with 65000 bytes held and 1000 arriving, the room is 536,
// so the transfer is aborted and flagged too large.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& body = *static_cast<Body*>(user);
    std::size_t length = size * count;
    if (length > k_max_body_bytes - body.text.size()) {
        body.too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    body.text.append(data, length);
    return length;
}

// A nonzero return makes libcurl abort the transfer. libcurl calls this about once a second even
// on an idle connection, which bounds how late give_up is seen.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* give_up = static_cast<const std::atomic<bool>*>(user);
    return give_up && give_up->load() ? 1 : 0;
}

// The string at key, when the body is a JSON object that has one there.
std::string text_at(const nlohmann::json& json, const char* key) {
    // A body that failed to parse is a discarded value, not an object, so it yields an empty
    // string.
    if (!json.is_object())
        return {};
    auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

// Any 2xx without the marker, even one that does not parse, is Foreign. A 503 is Recovery only
// with both status "recovery" and the marker; a 503 with recovery but another service is Foreign,
// and every other status is Down.
HealthVerdict health_verdict(long status, std::string_view body) {
    if (status >= 200 && status < 300) {
        auto json = nlohmann::json::parse(body, nullptr, false);
        return text_at(json, "service") == k_service_identity ? HealthVerdict::Healthy
                                                              : HealthVerdict::Foreign;
    }
    if (status != 503)
        return HealthVerdict::Down;
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || text_at(json, "status") != "recovery")
        return HealthVerdict::Down;
    return text_at(json, "service") == k_service_identity ? HealthVerdict::Recovery
                                                          : HealthVerdict::Foreign;
}

HealthVerdict ask_health(std::string_view base_url, std::chrono::milliseconds timeout,
                         const std::atomic<bool>* give_up) {
    static std::once_flag once;
    // Global initialisation runs once per process; call_once makes concurrent first calls wait for
    // it.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // When libcurl cannot be loaded, the server is judged down rather than failing the caller.
    if (libcurl_unavailable())
        return HealthVerdict::Down;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        return HealthVerdict::Down;
    std::string url(base_url);
    url += k_health_path;
    Body body;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // The server is on this machine: a proxy from the environment must not stand between.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    // Keeps libcurl's timeout handling from using signals, which is required when requests run on
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Rejects a body announced as too large up front; on_body catches bodies whose size is not
    // announced.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(k_max_body_bytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "velm-shell");
    if (give_up) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        // libcurl takes a void pointer; on_progress only loads from it.
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(give_up));
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    // Timeouts, refused connections, a give_up abort and oversized bodies all count as down.
    if (curl_easy_perform(c) != CURLE_OK || body.too_large)
        return HealthVerdict::Down;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return health_verdict(status, body.text);
}

// Recovery counts as alive, so the supervisor does not restart a server that is deliberately in
// recovery mode; Foreign and Down count as not alive.
LivenessOptions liveness_of(std::string base_url, std::chrono::milliseconds request_limit) {
    LivenessOptions options;
    options.ask = [url = std::move(base_url), request_limit](const std::atomic<bool>& give_up) {
        HealthVerdict verdict = ask_health(url, request_limit, &give_up);
        return verdict == HealthVerdict::Healthy || verdict == HealthVerdict::Recovery;
    };
    return options;
}

} // namespace velm
