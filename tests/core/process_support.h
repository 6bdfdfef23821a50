// Helpers of the process and supervisor tests: the fake shop server, waiting for a condition,
// the process trees it writes to its pid file, and an event sink that records.
#pragma once

#include "core/base/event_sink.h"
#include "core/platform/proc_tree.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velm::test {

inline std::filesystem::path node_program() {
    return VELM_NODE;
}

inline std::filesystem::path fake_server_script() {
    return std::filesystem::path(VELM_SOURCE_DIR) / "tests" / "fake-server" / "server.js";
}

// Polls until the condition holds; false when the time ran out first.
template <typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct TreeProcess {
    int pid;
    std::string role; // server, detached, child, grandgrandchild
};

// The fake server's pid file: "<pid> <role>" per line, written whole once the tree is up.
inline std::vector<TreeProcess> read_pid_file(const std::filesystem::path& path) {
    std::vector<TreeProcess> tree;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        TreeProcess entry{};
        if (fields >> entry.pid >> entry.role)
            tree.push_back(entry);
    }
    return tree;
}

inline std::vector<TreeProcess> wait_for_tree(const std::filesystem::path& pid_file,
                                              std::size_t size) {
    std::vector<TreeProcess> tree;
    wait_until([&] {
        tree = read_pid_file(pid_file);
        return tree.size() >= size;
    });
    return tree;
}

inline std::vector<int> alive_of(const std::vector<TreeProcess>& tree) {
    std::vector<int> alive;
    for (const auto& p : tree) {
        if (proc::alive(p.pid))
            alive.push_back(p.pid);
    }
    return alive;
}

inline int parent_of(int pid) {
    for (const auto& entry : proc::scan()) {
        if (entry.pid == pid)
            return entry.parent;
    }
    return 0;
}

// Every event in the order of emission.
class RecordingSink : public EventSink {
public:
    void emit(std::string_view event, const std::string& payload) override {
        std::lock_guard lock(m_mutex);
        m_events.emplace_back(std::string(event), payload);
    }
    std::vector<std::pair<std::string, std::string>> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // The payloads alone, e.g. "\"running\"".
    std::vector<std::string> payloads() const {
        std::vector<std::string> result;
        for (const auto& e : events())
            result.push_back(e.second);
        return result;
    }
    std::size_t count(const std::string& payload) const {
        std::size_t n = 0;
        for (const auto& p : payloads())
            n += p == payload;
        return n;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_events;
};

} // namespace velm::test
