// A host of plain data for core unit tests: it records what the core asks of it and answers
// from what the test put in. Windows exist only as records; nothing is shown.
#pragma once

#include "core/shell/host.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velm::test {

// One recorded window, keyed by label in FakeHost::windows. It only stores what the calls set, and
// url follows navigate rather than any load.
struct FakeWindow {
    WindowOptions options;
    std::string url;
    bool focused = false;
    bool fullscreen = false;
    // The monitor asked for by the last set_fullscreen_on; a plain set_fullscreen clears it.
    std::optional<std::size_t> fullscreen_monitor;
    bool menu_bar_visible = true;
    std::optional<Menu> menu;
    std::vector<std::string> scripts_run;
};

// Only the calls that may come from a worker take m_mutex: emit, catch_key, the message boxes, the
// save dialog and their readers. The window, menu and lookup calls touch the maps unlocked, so a
// test must make those calls from one thread.
class FakeHost : public Host {
public:
    // Any thread.
    void emit(std::string_view event, const std::string& json_payload) override {
        std::lock_guard lock(m_mutex);
        events.emplace_back(std::string(event), json_payload);
    }
    std::vector<std::pair<std::string, std::string>> emitted() const {
        std::lock_guard lock(m_mutex);
        return events;
    }

    std::string shell_page_url(std::string_view path) const override {
        return "velm://localhost" + std::string(path.empty() || path.front() != '/' ? "/" : "") +
               std::string(path);
    }
    Result<std::filesystem::path> resource_dir() const override { return resources; }

    Result<void> create_window(const WindowOptions& options) override {
        // A refusal switched on by the test wins over the duplicate-label check. A window asked
        // for full screen records the monitor it asked for.
        if (fail_window_creation)
            return Error{"window creation refused"};
        if (windows.contains(options.label))
            return Error{"a window labelled \"" + options.label + "\" exists already"};
        FakeWindow window;
        window.options = options;
        window.url = options.url;
        window.menu = options.menu;
        window.fullscreen = options.fullscreen_on.has_value();
        window.fullscreen_monitor = options.fullscreen_on;
        // Stored by label, so iteration over windows runs in label order, not creation order.
        windows[options.label] = std::move(window);
        return {};
    }
    bool has_window(std::string_view label) override { return find(label) != nullptr; }
    Result<void> close_window(std::string_view label) override {
        return with(label, [&](FakeWindow&) { windows.erase(std::string(label)); });
    }
    Result<void> focus_window(std::string_view label) override {
        // Every window loses focus first, even when the label then turns out unknown, so a failed
        // call leaves no window focused.
        for (auto& [name, window] : windows)
            window.focused = false;
        return with(label, [](FakeWindow& w) { w.focused = true; });
    }
    Result<bool> is_focused(std::string_view label) override {
        return read(label, [](FakeWindow& w) { return w.focused; });
    }
    Result<void> navigate(std::string_view label, std::string_view url) override {
        return with(label, [&](FakeWindow& w) { w.url = url; });
    }
    Result<std::string> current_url(std::string_view label) override {
        return read(label, [](FakeWindow& w) { return w.url; });
    }
    Result<bool> is_fullscreen(std::string_view label) override {
        return read(label, [](FakeWindow& w) { return w.fullscreen; });
    }
    Result<void> set_fullscreen(std::string_view label, bool fullscreen) override {
        return with(label, [&](FakeWindow& w) {
            w.fullscreen = fullscreen;
            w.fullscreen_monitor.reset();
        });
    }
    Result<void> set_fullscreen_on(std::string_view label, std::size_t monitor) override {
        return with(label, [&](FakeWindow& w) {
            w.fullscreen = true;
            w.fullscreen_monitor = monitor;
        });
    }
    Result<std::vector<Monitor>> monitors(std::string_view label) override {
        // Every existing window sees the same monitor_list; the label only has to exist.
        return read(label, [&](FakeWindow&) { return monitor_list; });
    }
    bool places_windows() override { return places; }
    Result<void> run_script(std::string_view label, std::string_view script) override {
        return with(label, [&](FakeWindow& w) { w.scripts_run.emplace_back(script); });
    }

    // Only stores the callback; nothing calls it until the test calls windows_changed.
    void watch_windows(std::function<void(Host&)> on_change) override {
        window_watcher = std::move(on_change);
    }
    // What the real host does after a window change, once its loop is idle.
    void windows_changed() {
        // Does nothing until watch_windows has stored a callback.
        if (window_watcher)
            window_watcher(*this);
    }
    Result<void> catch_key(ShellKey key, bool caught) override {
        std::lock_guard lock(m_mutex);
        // Catching a key twice leaves one entry, and releasing a key that was never caught is not
        // an error.
        if (caught)
            caught_keys.insert(key);
        else
            caught_keys.erase(key);
        return {};
    }
    bool catches(ShellKey key) const {
        std::lock_guard lock(m_mutex);
        return caught_keys.contains(key);
    }

    Result<void> set_application_menu(const Menu& menu) override {
        application_menu = menu;
        return {};
    }
    Result<void> set_window_menu(std::string_view label, const Menu& menu) override {
        return with(label, [&](FakeWindow& w) { w.menu = menu; });
    }
    Result<void> remove_window_menu(std::string_view label) override {
        // Leaves an empty menu in place rather than clearing the optional, so menu.has_value()
        // stays true.
        return with(label, [](FakeWindow& w) { w.menu = Menu{}; });
    }
    Result<void> set_menu_bar_visible(std::string_view label, bool visible) override {
        return with(label, [&](FakeWindow& w) { w.menu_bar_visible = visible; });
    }
    Result<bool> is_menu_bar_visible(std::string_view label) override {
        return read(label, [](FakeWindow& w) { return w.menu_bar_visible; });
    }
    Result<void> set_menu_entry_enabled(std::string_view id, bool enabled) override {
        return update_entries(id, [&](MenuEntry& e) { e.enabled = enabled; });
    }
    Result<void> set_menu_entry_checked(std::string_view id, bool checked) override {
        return update_entries(id, [&](MenuEntry& e) { e.checked = checked; });
    }

    void message_box_over(std::string_view parent, MessageKind kind,
                          std::string_view text) override {
        std::lock_guard lock(m_mutex);
        messages.emplace_back(kind, std::string(text));
        message_parents.emplace_back(parent);
    }
    // Recorded as an Info message with its parent, along with the two button labels. The reply is
    // whatever answer holds.
    MessageChoice ask(std::string_view parent, std::string_view text,
                      std::string_view confirm_label, std::string_view decline_label) override {
        std::lock_guard lock(m_mutex);
        messages.emplace_back(MessageKind::Info, std::string(text));
        message_parents.emplace_back(parent);
        ask_labels.emplace_back(std::string(confirm_label), std::string(decline_label));
        return answer;
    }
    std::optional<std::filesystem::path>
    save_file_dialog(std::string_view name,
                     const std::optional<std::filesystem::path>& folder) override {
        std::lock_guard lock(m_mutex);
        save_names_offered.emplace_back(name);
        save_folders_offered.push_back(folder);
        // Queued answers go first, one per call. Once the queue is empty, every call gets
        // save_answer, which is empty by default.
        if (save_answers.empty())
            return save_answer;
        auto answer = save_answers.front();
        save_answers.pop_front();
        return answer;
    }
    // Only notes the request.
    void quit() override { quit_called = true; }
    WebSandboxState web_sandbox() override { return sandbox; }
    bool kiosk() const override { return kiosk_session; }

    // Unlocked lookup. The pointer stays valid until that window is erased or windows is
    // reassigned.
    FakeWindow* find(std::string_view label) {
        auto it = windows.find(std::string(label));
        return it == windows.end() ? nullptr : &it->second;
    }

    // What the test sets up and reads back.
    Result<std::filesystem::path> resources = std::filesystem::path("/opt/velm");
    std::map<std::string, FakeWindow> windows;
    std::optional<Menu> application_menu;
    std::vector<Monitor> monitor_list;
    std::function<void(Host&)> window_watcher;
    std::set<ShellKey> caught_keys;
    // Both message_box_over and ask add here, and ask's entries are always marked Info.
    std::vector<std::pair<MessageKind, std::string>> messages;
    // The window each box and question was asked over, in the same order.
    std::vector<std::string> message_parents;
    // A copy, for a test thread while a worker may still add to them.
    std::vector<std::pair<MessageKind, std::string>> messages_now() const {
        std::lock_guard lock(m_mutex);
        return messages;
    }
    std::vector<std::pair<std::string, std::string>> ask_labels; // confirm, decline
    std::vector<std::pair<std::string, std::string>> events;
    // Declined unless a test sets it, so a question asked with no setup is refused.
    MessageChoice answer = MessageChoice::Declined;
    std::optional<std::filesystem::path> save_answer;
    // Answered one per dialog, in order, before save_answer.
    std::deque<std::optional<std::filesystem::path>> save_answers;
    std::vector<std::string> save_names_offered;
    std::vector<std::optional<std::filesystem::path>> save_folders_offered;
    bool fail_window_creation = false;
    // false: a window system that places every window itself.
    bool places = true;
    // Reports the sandbox on by default, so core code sees that case unless a test turns it off.
    WebSandboxState sandbox{.on = true, .reason = {}};
    bool quit_called = false;
    bool kiosk_session = false;

private:
    template <typename F> Result<void> with(std::string_view label, F change) {
        FakeWindow* w = find(label);
        // The same text that the real host's no_window builds.
        if (!w)
            return Error{"no window labelled \"" + std::string(label) + "\""};
        change(*w);
        return {};
    }
    // The result type follows the getter: a getter returning bool yields Result<bool>, and one
    // returning std::string yields Result<std::string>.
    template <typename F>
    auto read(std::string_view label, F get) -> Result<decltype(get(*find(label)))> {
        FakeWindow* w = find(label);
        if (!w)
            return Error{"no window labelled \"" + std::string(label) + "\""};
        return get(*w);
    }
    // Changes every entry with that id in the application menu and in each window's own menu. An
    // id found nowhere changes nothing and still succeeds.
    template <typename F> Result<void> update_entries(std::string_view id, F change) {
        auto apply = [&](Menu& menu) {
            for (MenuEntry& e : menu)
                if (e.id == id)
                    change(e);
        };
        if (application_menu)
            apply(*application_menu);
        for (auto& [label, window] : windows)
            if (window.menu)
                apply(*window.menu);
        return {};
    }

    // Mutable so that the const readers can lock it.
    mutable std::mutex m_mutex;
};

} // namespace velm::test
