// The libcurl functions the shell calls, defined here so that nothing links libcurl: each opens
// the library on first use and forwards. Should it be missing, each fails as libcurl itself
// reports failure (no handle, an error code), so callers need no path of their own.
#include "core/platform/curl_on_demand.h"

#include "core/platform/library_on_demand.h"

#include <curl/curl.h>

#include <cstdarg>

namespace velm {

namespace {

// The versioned soname, which the runtime package installs; the unversioned libcurl.so name is not
// needed.
constexpr const char* k_library = "libcurl.so.4";

// One pointer per forwarded function, each typed with decltype of curl.h's own declaration, so a
// call through it has exactly the header's signature.
struct Libcurl {
    OnDemandLibrary library;
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_easy_unescape) easy_unescape = nullptr;
    decltype(&curl_free) free = nullptr;
    decltype(&curl_url) url = nullptr;
    decltype(&curl_url_set) url_set = nullptr;
    decltype(&curl_url_get) url_get = nullptr;
    decltype(&curl_url_cleanup) url_cleanup = nullptr;
};

// Runs once, from opened(). It opens the library and then looks up every symbol that the extern
// "C" definitions below forward to.
Libcurl open_libcurl() {
    Libcurl lib;
    lib.library = open_on_demand(k_library);
    OnDemandLibrary& l = lib.library;
    bind_on_demand(l, "curl_global_init", lib.global_init);
    bind_on_demand(l, "curl_easy_init", lib.easy_init);
    bind_on_demand(l, "curl_easy_setopt", lib.easy_setopt);
    bind_on_demand(l, "curl_easy_getinfo", lib.easy_getinfo);
    bind_on_demand(l, "curl_easy_perform", lib.easy_perform);
    bind_on_demand(l, "curl_easy_cleanup", lib.easy_cleanup);
    bind_on_demand(l, "curl_easy_strerror", lib.easy_strerror);
    bind_on_demand(l, "curl_easy_unescape", lib.easy_unescape);
    bind_on_demand(l, "curl_free", lib.free);
    bind_on_demand(l, "curl_url", lib.url);
    bind_on_demand(l, "curl_url_set", lib.url_set);
    bind_on_demand(l, "curl_url_get", lib.url_get);
    bind_on_demand(l, "curl_url_cleanup", lib.url_cleanup);
    return lib;
}

// A function-local static is initialized once, and thread-safely under C++11, so concurrent first
// calls from any thread open the library only once. It is never closed, so the pointers stay valid
// until exit.
const Libcurl& opened() {
    static const Libcurl lib = open_libcurl();
    return lib;
}

// Each exported function treats null here as libcurl being unusable and returns the value libcurl
// itself uses for failure.
const Libcurl* libcurl() {
    return usable(opened());
}

} // namespace

// The first caller of this function or of any forwarded function triggers the opening.
std::optional<std::string> libcurl_unavailable() {
    return failure_of(opened().library);
}

} // namespace velm

using velm::libcurl;

extern "C" {

// CURLE_FAILED_INIT is what libcurl itself returns when global setup fails, so callers see nothing
// new.
CURLcode curl_global_init(long flags) {
    auto* lib = libcurl();
    return lib ? lib->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
    auto* lib = libcurl();
    return lib ? lib->easy_init() : nullptr;
}

// The one argument is read as libcurl reads it: its type follows from the option's number.
CURLcode(curl_easy_setopt)(CURL* curl, CURLoption option, ...) {
    auto* lib = libcurl();
    if (!lib)
        return CURLE_FAILED_INIT;
    // A va_list cannot be handed on to a variadic function, so the one argument must be pulled out
    // with its real type before it is forwarded.
    va_list arguments;
    va_start(arguments, option);
    CURLcode code = CURLE_BAD_FUNCTION_ARGUMENT;
    // libcurl numbers each option as a type base plus an index. For example, CURLOPT_URL is 10002,
    // at or above CURLOPTTYPE_OBJECTPOINT (10000) and below CURLOPTTYPE_FUNCTIONPOINT (20000), so
    // it is read as a pointer; an option below 10000 is read as a long. The function's name is
    // parenthesized in its definition so that a function-like macro of the same name from curl.h
    // cannot expand there.
    if (option < CURLOPTTYPE_OBJECTPOINT)
        code = lib->easy_setopt(curl, option, va_arg(arguments, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        code = lib->easy_setopt(curl, option, va_arg(arguments, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        code = lib->easy_setopt(curl, option, va_arg(arguments, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        code = lib->easy_setopt(curl, option, va_arg(arguments, curl_off_t));
    else
        code = lib->easy_setopt(curl, option, va_arg(arguments, curl_blob*));
    va_end(arguments);
    return code;
}

// Every piece of information is written through a pointer.
CURLcode(curl_easy_getinfo)(CURL* curl, CURLINFO info, ...) {
    auto* lib = libcurl();
    if (!lib)
        return CURLE_FAILED_INIT;
    va_list arguments;
    va_start(arguments, info);
    // Every CURLINFO result goes through an out-pointer, so one pointer-sized argument is read for
    // all of them.
    CURLcode code = lib->easy_getinfo(curl, info, va_arg(arguments, void*));
    va_end(arguments);
    return code;
}

CURLcode curl_easy_perform(CURL* curl) {
    auto* lib = libcurl();
    return lib ? lib->easy_perform(curl) : CURLE_FAILED_INIT;
}

// When libcurl is unusable, curl_easy_init returns null, so there is no handle to release and
// nothing is done.
void curl_easy_cleanup(CURL* curl) {
    if (auto* lib = libcurl())
        lib->easy_cleanup(curl);
}

const char* curl_easy_strerror(CURLcode code) {
    auto* lib = libcurl();
    // A string literal, like libcurl's own messages, which the caller must not free.
    return lib ? lib->easy_strerror(code) : "the HTTP library is not available";
}

char* curl_easy_unescape(CURL* curl, const char* text, int length, int* written) {
    auto* lib = libcurl();
    return lib ? lib->easy_unescape(curl, text, length, written) : nullptr;
}

void curl_free(void* pointer) {
    if (auto* lib = libcurl())
        lib->free(pointer);
}

CURLU* curl_url() {
    auto* lib = libcurl();
    return lib ? lib->url() : nullptr;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
    auto* lib = libcurl();
    // libcurl has no URL-API code for "not initialized"; this is the failure value chosen for both
    // set and get.
    return lib ? lib->url_set(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** text, unsigned int flags) {
    auto* lib = libcurl();
    return lib ? lib->url_get(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_url_cleanup(CURLU* url) {
    if (auto* lib = libcurl())
        lib->url_cleanup(url);
}

} // extern "C"
