// Every full-screen switch of the shell and the TV role's keys.
#include "core/ui/full_screen.h"

#include "core/base/busy_flag.h"
#include "core/base/worker_thread.h"
#include "core/ui/menus.h"

#include <atomic>

namespace velm {

namespace {

std::atomic_flag g_toggling_main_fullscreen;

} // namespace

std::vector<Monitor> screen_monitors(Host& host) {
    auto list = host.monitors("main");
    if (!list)
        list = host.monitors(k_tv_window);
    return list ? std::move(list).value() : std::vector<Monitor>{};
}

std::optional<std::size_t> tv_monitor(const std::vector<Monitor>& list) {
    if (list.empty())
        return std::nullopt;
    return list.size() >= 2 ? 1 : 0;
}

std::optional<std::size_t> tv_monitor_beside_admin(Host& host) {
    if (host.places_windows())
        return std::nullopt;
    auto list = screen_monitors(host);
    if (list.size() < 2)
        return std::nullopt;
    return tv_monitor(list);
}

Result<bool> window_in_fullscreen(Host& host, std::string_view label) {
    auto fullscreen = host.is_fullscreen(label);
    if (!fullscreen || !fullscreen.value() || label != k_tv_window ||
        !tv_monitor_beside_admin(host))
        return fullscreen;
    auto bar = host.is_menu_bar_visible(label);
    if (!bar)
        return Error{bar.error()};
    return !bar.value();
}

void toggle_window_fullscreen(Host& host, std::string_view label) {
    if (!host.has_window(label))
        return;
    auto state = window_in_fullscreen(host, label);
    bool target = state ? !state.value() : true;
    // Where windows are placed by us, the window system fills the monitor the window stands on:
    // a person who moved the TV window gets it there.
    std::optional<std::size_t> monitor =
        label == k_tv_window ? tv_monitor_beside_admin(host) : std::nullopt;
    // Out of the window system's full screen the window would go where the compositor puts it,
    // over the admin's; and asking to keep it maximised on its monitor made weston end the whole
    // program with a protocol error. So it stays there, and only its menu bar comes and goes.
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
