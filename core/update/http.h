// HTTPS requests of the update flow, on libcurl: certificate verification always on, HTTPS only
// (redirects included), bounded in time and size.
#pragma once

#include "core/base/pace.h"
#include "core/base/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velm {

// The failure text of a download that fell below its pace.
inline constexpr std::string_view k_too_slow_text = "the download is too slow";

struct HttpsRequest {
    std::string url;
    // A larger body fails, whatever the server announces.
    std::uint64_t max_bytes = 0;
    std::chrono::seconds connect_timeout{20};
    // For the whole request; zero: no overall limit, only the stall limit below.
    std::chrono::seconds total_timeout{0};
    // Fails when fewer than 1024 bytes a second arrive for this long.
    std::chrono::seconds stall_timeout{60};
    // Tests only: a certificate bundle in place of the system's. The shell never sets it.
    std::optional<std::filesystem::path> ca_bundle;
    // None: only the time limits above.
    std::optional<PaceRule> pace;
};

// Every answer but 200 is a failure, and so is a body cut short of its announced length.
Result<std::string> https_get_text(const HttpsRequest& request);

// Body pieces as they arrive, with the announced total when the server gave one. Returning
// false stops the transfer with a failure.
using ChunkSink =
    std::function<bool(std::span<const std::byte> chunk, std::optional<std::uint64_t> total)>;

// Streams the body into the sink; any thread.
Result<void> https_get_stream(const HttpsRequest& request, const ChunkSink& sink);

} // namespace velm
