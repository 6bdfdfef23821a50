// The admin machine's TV window and every full-screen switch of the shell.
#include "core/ui/tv_window.h"

#include "core/base/worker_thread.h"
#include "core/text/url.h"
#include "core/ui/menus.h"

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace velm {

namespace {

constexpr int k_tv_width = 1280;
constexpr int k_tv_height = 720;
constexpr std::string_view k_tv_title = "Velm TV";

std::atomic_flag g_opening_tv_window;
std::atomic_flag g_toggling_main_fullscreen;

// Clears a busy flag however its holder returns.
class BusyFlag {
public:
    explicit BusyFlag(std::atomic_flag& flag)
        : m_flag(flag), m_taken(!flag.test_and_set(std::memory_order_acquire)) {}
    ~BusyFlag() {
        if (m_taken)
            m_flag.clear(std::memory_order_release);
    }
    BusyFlag(const BusyFlag&) = delete;
    BusyFlag& operator=(const BusyFlag&) = delete;
    // False when another call holds the flag: this one is dropped.
    bool taken() const { return m_taken; }

private:
    std::atomic_flag& m_flag;
    bool m_taken;
};

// Every window shares the screen: the main window's list, else the TV window's own.
std::vector<Monitor> screen_monitors(Host& host) {
    auto list = host.monitors("main");
    if (!list)
        list = host.monitors(k_tv_window);
    return list ? std::move(list).value() : std::vector<Monitor>{};
}

// The monitor the TV window is meant for: the second of the list, else the only one.
std::optional<std::size_t> tv_monitor(const std::vector<Monitor>& list) {
    if (list.empty())
        return std::nullopt;
    return list.size() >= 2 ? 1 : 0;
}

// That monitor's corner in the units the window system places windows in: under a scale factor
// the physical corner would ask for a place one monitor further on.
std::optional<WindowPosition> tv_window_position(Host& host) {
    auto list = screen_monitors(host);
    auto chosen = tv_monitor(list);
    if (!chosen)
        return std::nullopt;
    return list[*chosen].window_origin;
}

} // namespace

std::optional<std::string> tv_window_url(const ShellConfig& config) {
    std::string base = config.server_url && !config.server_url->empty()
                           ? *config.server_url
                           : std::string(k_admin_server_url);
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    auto parts = parse_url(base + "/tv");
    if (!parts)
        return std::nullopt;
    return parts->text;
}

void open_tv_window(Host& host, const AppIdentity& identity, TvWindowFocus focus) {
    BusyFlag busy(g_opening_tv_window);
    if (!busy.taken())
        return;
    // Focus first: an open TV window is never checked against the configuration again.
    if (host.has_window(k_tv_window)) {
        if (focus == TvWindowFocus::Take)
            (void)host.focus_window(k_tv_window);
        return;
    }
    auto url = tv_window_url(load_config(identity));
    if (!url)
        return;
    WindowOptions options{
        .label = std::string(k_tv_window),
        .url = std::move(*url),
        .title = std::string(k_tv_title),
        .width = k_tv_width,
        .height = k_tv_height,
        .position = tv_window_position(host),
        .init_scripts = {},
        .menu = build_tv_window_menu(),
        .takes_focus = focus == TvWindowFocus::Take,
        .on_new_window = {},
    };
    if (auto script = shell_identity_script(identity, Role::Admin))
        options.init_scripts.push_back(std::move(*script));
    (void)host.create_window(options);
}

void toggle_window_fullscreen(Host& host, std::string_view label) {
    if (!host.has_window(label))
        return;
    auto state = host.is_fullscreen(label);
    bool target = state ? !state.value() : true;
    // The TV window fills its own monitor wherever it stands: a compositor that ignores client
    // positions would otherwise cover the admin's screen.
    std::optional<std::size_t> monitor =
        target && label == k_tv_window ? tv_monitor(screen_monitors(host)) : std::nullopt;
    if (monitor)
        (void)host.set_fullscreen_on(label, *monitor);
    else
        (void)host.set_fullscreen(label, target);
    (void)host.set_menu_bar_visible(label, !target);
}

void toggle_main_fullscreen(Host& host) {
    BusyFlag busy(g_toggling_main_fullscreen);
    if (!busy.taken())
        return;
    toggle_window_fullscreen(host, "main");
    auto state = host.is_fullscreen("main");
    (void)host.catch_key(ShellKey::Escape, state && state.value());
}

void register_tv_shortcuts(Host& host) {
    (void)host.catch_key(ShellKey::F11, true);
}

void on_shell_key(Host& host, ShellKey key) {
    // A press comes from the running loop, and the host goes only after the loop has ended,
    // taking the process with it.
    // No thread to be had: the press is lost, as a key dropped by a busy machine.
    (void)start_worker_thread([&host, key] { act_on_shell_key(host, key); });
}

void act_on_shell_key(Host& host, ShellKey key) {
    auto focused = host.is_focused("main");
    if (!focused || !focused.value())
        return;
    auto state = host.is_fullscreen("main");
    bool fullscreen = state && state.value();
    if (key == ShellKey::F11 || (key == ShellKey::Escape && fullscreen))
        toggle_main_fullscreen(host);
}

} // namespace velm
