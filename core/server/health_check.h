// One request to the local shop server's health route, judged by the rules the bootstrap page
// uses (healthy, recovery, foreign, down): the supervisor's liveness probe asks it.
#pragma once

#include "core/server/supervisor.h"

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

namespace velm {

enum class HealthVerdict {
    Healthy,  // 2xx with the shop server's marker
    Recovery, // 503 of a recovery-mode shop server
    Foreign,  // an answer that is not the shop server's
    Down,     // no answer in time, or an answer of a server that is not serving
};

// The shop server's identity marker in its health answer.
inline constexpr std::string_view k_service_identity = "velm-shop-server";
inline constexpr std::string_view k_health_path = "/api/health";

// The verdict on one complete answer.
HealthVerdict health_verdict(long status, std::string_view body);

// GET base_url + "/api/health" over plain HTTP: no proxy, no redirect, a body of at most 64 KiB.
// Any thread; blocks for at most `timeout`, and gives up (as down) within a second once
// `give_up` is set.
HealthVerdict ask_health(std::string_view base_url, std::chrono::milliseconds timeout,
                         const std::atomic<bool>* give_up = nullptr);

// The supervisor's probe of the server at base_url: 3 s per request as on the page. A hang is
// found within 5 + 3 + 5 + 3 + 5 + 3 = 24 s, and the restart follows 1 s later.
LivenessOptions liveness_of(std::string base_url,
                            std::chrono::milliseconds request_limit = std::chrono::seconds(3));

} // namespace velm
