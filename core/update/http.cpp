// libcurl easy transfers with the settings every update request shares.
#include "core/update/http.h"

#include "core/platform/curl_on_demand.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace velm {

namespace {

// Lets every early return in https_get_stream release the easy handle.
struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

// Shared between the callbacks and https_get_stream. libcurl reports only a generic abort when a
// callback stops the transfer, so these flags record which reason it was, for reading after
// curl_easy_perform.
struct Transfer {
    const ChunkSink* sink = nullptr;
    CURL* curl = nullptr;
    std::uint64_t max_bytes = 0;
    std::uint64_t received = 0;
    bool too_large = false;
    bool refused = false;
    bool bad_status = false;
    std::optional<PaceRule> pace;
    std::chrono::steady_clock::time_point began;
    bool too_slow = false;
};

// Called by libcurl about once a second even while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (!transfer.pace)
        return 0;
    // A negative byte count from libcurl is read as zero bytes received.
    if (keeps_pace(*transfer.pace, std::chrono::steady_clock::now() - transfer.began,
                   received < 0 ? 0 : static_cast<std::uint64_t>(received)))
        return 0;
    transfer.too_slow = true;
    // A non-zero return makes libcurl abort the transfer; too_slow is how the caller tells this
    // apart from other failures.
    return 1;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    // Before the first byte is taken: a failed answer's body is never the package.
    long status = 0;
    // This runs on every chunk, so a non-200 body is refused at its first byte and the sink never
    // sees it.
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        transfer.bad_status = true;
        return CURL_WRITEFUNC_ERROR;
    }
    // Subtracting avoids overflow in received + length, and received never exceeds max_bytes.
    // Example: max 100, received 90, chunk 20 gives 20 > 10, so the answer is too large.
    if (length > transfer.max_bytes - transfer.received) {
        transfer.too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    transfer.received += length;
    curl_off_t announced = -1;
    // libcurl gives -1 when the server announced no length, and that reaches the sink as no total.
    curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    std::optional<std::uint64_t> total;
    if (announced >= 0)
        total = static_cast<std::uint64_t>(announced);
    if (!(*transfer.sink)(std::as_bytes(std::span(data, length)), total)) {
        transfer.refused = true;
        return CURL_WRITEFUNC_ERROR;
    }
    // Returning anything other than the full length makes libcurl abort the transfer.
    return length;
}

// call_once keeps global initialisation to a single run even when transfers start on several
// threads at once.
void ensure_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

Result<void> https_get_stream(const HttpsRequest& request, const ChunkSink& sink) {
    ensure_curl();
    if (!request.url.starts_with("https://"))
        return Error{"only HTTPS addresses are used"};
    if (auto missing = libcurl_unavailable())
        return Error{"the HTTP library is not available: " + *missing};
    CurlPtr curl(curl_easy_init());
    if (!curl)
        return Error{"the HTTP library could not be prepared"};
    Transfer transfer{.sink = &sink,
                      .curl = curl.get(),
                      .max_bytes = request.max_bytes,
                      .pace = request.pace,
                      .began = std::chrono::steady_clock::now()};
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    // Both the first request and every redirect are limited to HTTPS, so a redirect to plain HTTP
    // fails.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl then uses no signals for its timeouts, which matters because this may run on any
    // thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(request.total_timeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1024L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));
    // This rejects early when the announced size is too large; on_body enforces the limit when no
    // size is announced.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    if (request.pace) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    std::string agent = "velm-shell";
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    if (request.ca_bundle)
        curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_bundle->c_str());

    CURLcode code = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // A non-200 answer with no body never reaches on_body and still returns CURLE_OK, so the
    // status is checked here as well. Example: an empty 404 gives code OK, status 404, and the
    // status error.
    if (transfer.bad_status || (code == CURLE_OK && status != 200))
        return Error{"the server answered with status " + std::to_string(status)};
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return Error{"the answer is larger than allowed"};
    if (transfer.too_slow)
        return Error{std::string(k_too_slow_text)};
    if (transfer.refused)
        return Error{"the download was stopped"};
    if (code != CURLE_OK)
        return Error{error_text[0] ? std::string(error_text)
                                   : std::string(curl_easy_strerror(code))};
    return {};
}

Result<std::string> https_get_text(const HttpsRequest& request) {
    std::string body;
    // The announced total is ignored. Chunks are appended in arrival order, and max_bytes bounds
    // the string's size.
    auto done = https_get_stream(request, [&](std::span<const std::byte> chunk, auto) {
        body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return true;
    });
    if (!done)
        return Error{done.error()};
    return body;
}

} // namespace velm
