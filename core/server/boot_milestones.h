// Boot milestones: the server's marked JSON lines on standard output, collected per start attempt.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velm {

struct BootMilestone {
    std::string step;
    std::string state; // "start", "ok" or "fail" by the server's contract; others kept as given
    std::optional<std::string> error;
    std::optional<std::string> detail;

    bool operator==(const BootMilestone&) const = default;
};

// step, error and detail are cut to this many bytes, on a character boundary.
inline constexpr std::size_t k_milestone_text_limit = 512;
// Entries of one attempt beyond this many are dropped.
inline constexpr std::size_t k_milestone_list_limit = 64;

// A whole line holding one JSON object with "velm": "boot" and string "step" and "state";
// anything else is nothing.
std::optional<BootMilestone> parse_milestone(std::string_view line);

// The shell's own "spawn" step of an attempt.
BootMilestone spawn_succeeded_milestone();
BootMilestone spawn_failed_milestone(std::string_view message);

// {"step","state","error","detail"} in this order, null for what is absent.
nlohmann::ordered_json milestone_json(const BootMilestone& milestone);
nlohmann::ordered_json milestones_json(const std::vector<BootMilestone>& list);

// One attempt's list, shared with that attempt's standard output reader. Any thread.
class MilestoneList {
public:
    // Appends unless the list is full; earlier entries are never displaced.
    void record(BootMilestone milestone);
    std::vector<BootMilestone> snapshot() const;

private:
    mutable std::mutex m_mutex;
    std::vector<BootMilestone> m_entries;
};

// The current attempt's list and the last failure of the one before. Any thread. Lock order:
// the tracker's mutex before a list's, never the reverse.
class BootTracker {
public:
    BootTracker();

    // Keeps the last "fail" entry of the old list and installs a new, empty one, returned for
    // the attempt's reader. A reader of an earlier child keeps writing into its own old list.
    std::shared_ptr<MilestoneList> begin_attempt();
    // The current list; while it is still empty, the last failure alone (or nothing).
    std::vector<BootMilestone> milestones() const;
    std::optional<BootMilestone> last_failure() const;

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<MilestoneList> m_current;
    std::optional<BootMilestone> m_last_failure;
};

} // namespace velm
