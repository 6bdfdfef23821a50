// Milestone recognition through the JSON library's SAX interface: only the top level is kept,
// so a line of deeply nested JSON costs no more than its length.
#include "core/server/boot_milestones.h"

#include "core/text/utf8.h"

#include <map>

namespace velm {

namespace {

using nlohmann::json;

// Collects the string values of the top-level object's keys; later duplicates win, as in the
// library's own object model. Anything but an object at the top fails the parse.
class TopLevelStrings : public nlohmann::json_sax<json> {
public:
    // Maps each top-level key to its string value, or to nothing when the value is a number,
    // boolean, null, object or array. The transparent comparator lets parse_milestone look keys up
    // by string_view.
    std::map<std::string, std::optional<std::string>, std::less<>> values;

    // Every non-string scalar still records its key as present but not text, so a later duplicate
    // such as "step": 1 overrides an earlier string.
    bool null() override { return scalar(std::nullopt); }
    bool boolean(bool) override { return scalar(std::nullopt); }
    bool number_integer(number_integer_t) override { return scalar(std::nullopt); }
    bool number_unsigned(number_unsigned_t) override { return scalar(std::nullopt); }
    bool number_float(number_float_t, const string_t&) override { return scalar(std::nullopt); }
    bool string(string_t& value) override { return scalar(std::move(value)); }
    bool binary(binary_t&) override { return scalar(std::nullopt); }
    // At depth 0 this is the top-level object itself; at depth 1 it is a key's value, which is
    // then not a string. Nested keys and values are only counted, never stored.
    bool start_object(std::size_t) override {
        if (m_depth == 1)
            mark_key_not_string();
        ++m_depth;
        return true;
    }
    // Only top-level keys are kept, so m_key still names the outer key while that key's nested
    // value is walked.
    bool key(string_t& name) override {
        if (m_depth == 1)
            m_key = std::move(name);
        return true;
    }
    bool end_object() override {
        --m_depth;
        return true;
    }
    // A top-level array is rejected here; returning false stops sax_parse, which then answers
    // false.
    bool start_array(std::size_t) override {
        if (m_depth == 0)
            return false;
        if (m_depth == 1)
            mark_key_not_string();
        ++m_depth;
        return true;
    }
    bool end_array() override {
        --m_depth;
        return true;
    }
    // Returning false makes sax_parse answer false instead of going on, so malformed JSON yields
    // no milestone.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    // A bare scalar at the top, such as a line that is just "boot", fails the parse; only depth 1
    // values are stored.
    bool scalar(std::optional<std::string> value) {
        if (m_depth == 0)
            return false;
        if (m_depth == 1)
            values[m_key] = std::move(value);
        return true;
    }
    void mark_key_not_string() { values[m_key] = std::nullopt; }

    // 0 before the top-level object opens, 1 inside it, higher inside nested values.
    int m_depth = 0;
    std::string m_key;
};

// Absent text passes through. Longer text is cut to k_milestone_text_limit bytes by utf8_truncate,
// so the result may be a few bytes shorter.
std::optional<std::string> cut(std::optional<std::string> text) {
    if (text && text->size() > k_milestone_text_limit)
        text = std::string(utf8_truncate(*text, k_milestone_text_limit));
    return text;
}

} // namespace

std::optional<BootMilestone> parse_milestone(std::string_view line) {
    // Nearly every server line is plain text; only an object can be a milestone.
    auto first = line.find_first_not_of(" \t\n\r");
    if (first == std::string_view::npos || line[first] != '{')
        return std::nullopt;
    TopLevelStrings sax;
    // With strict set, trailing text after the object fails the parse, so a line holds exactly one
    // object. Comments are not ignored.
    if (!json::sax_parse(line, &sax, json::input_format_t::json, true, false))
        return std::nullopt;
    // Answers nothing both for an absent key and for a key whose value is not a string.
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        auto it = sax.values.find(key);
        return it == sax.values.end() ? std::nullopt : it->second;
    };
    // A missing or non-string "velm" compares as nothing, which is unequal to "boot".
    if (text("velm") != "boot")
        return std::nullopt;
    auto step = text("step");
    auto state = text("state");
    if (!step || !state)
        return std::nullopt;
    // Only step, error and detail are cut; state is kept whole.
    return BootMilestone{*cut(std::move(step)), std::move(*state), cut(text("error")),
                         cut(text("detail"))};
}

BootMilestone spawn_succeeded_milestone() {
    return BootMilestone{"spawn", "ok", std::nullopt, std::nullopt};
}

BootMilestone spawn_failed_milestone(std::string_view message) {
    return BootMilestone{"spawn", "fail",
                         std::string(utf8_truncate(message, k_milestone_text_limit)), std::nullopt};
}

nlohmann::ordered_json milestone_json(const BootMilestone& milestone) {
    nlohmann::ordered_json object;
    object["step"] = milestone.step;
    object["state"] = milestone.state;
    object["error"] = milestone.error ? nlohmann::ordered_json(*milestone.error) : nullptr;
    object["detail"] = milestone.detail ? nlohmann::ordered_json(*milestone.detail) : nullptr;
    return object;
}

nlohmann::ordered_json milestones_json(const std::vector<BootMilestone>& list) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& milestone : list)
        array.push_back(milestone_json(milestone));
    return array;
}

// Once k_milestone_list_limit entries are held, later ones are dropped silently.
void MilestoneList::record(BootMilestone milestone) {
    std::lock_guard lock(m_mutex);
    if (m_entries.size() < k_milestone_list_limit)
        m_entries.push_back(std::move(milestone));
}

// Returns a copy made under the lock, so callers iterate without holding it.
std::vector<BootMilestone> MilestoneList::snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_entries;
}

BootTracker::BootTracker() : m_current(std::make_shared<MilestoneList>()) {}

// Takes the tracker's mutex, then the list's inside snapshot, which is the allowed lock order. For
// example, an old list of [spawn ok, db fail, http fail] keeps "http fail". An old list without
// any fail clears m_last_failure, so a failure carries over only to the next attempt.
std::shared_ptr<MilestoneList> BootTracker::begin_attempt() {
    std::lock_guard lock(m_mutex);
    std::optional<BootMilestone> last_fail;
    for (const auto& entry : m_current->snapshot()) {
        if (entry.state == "fail")
            last_fail = entry;
    }
    m_last_failure = std::move(last_fail);
    m_current = std::make_shared<MilestoneList>();
    return m_current;
}

std::vector<BootMilestone> BootTracker::milestones() const {
    std::lock_guard lock(m_mutex);
    auto list = m_current->snapshot();
    // Shows the previous failure only until the new attempt records its first entry.
    if (list.empty() && m_last_failure)
        list.push_back(*m_last_failure);
    return list;
}

std::optional<BootMilestone> BootTracker::last_failure() const {
    std::lock_guard lock(m_mutex);
    return m_last_failure;
}

} // namespace velm
