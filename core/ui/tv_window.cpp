// The admin machine's TV window.
#include "core/ui/tv_window.h"

#include "core/base/busy_flag.h"
#include "core/base/thread_rules.h"
#include "core/text/url.h"
#include "core/ui/full_screen.h"
#include "core/ui/menus.h"

#include <atomic>
#include <cstddef>
#include <vector>

namespace velm {

namespace {

constexpr int k_tv_width = 1280;
constexpr int k_tv_height = 720;
constexpr std::string_view k_tv_title = "Velm TV";

std::atomic_flag g_opening_tv_window;

// The TV monitor's corner in the units the window system places windows in: under a scale
// factor the physical corner would ask for a place one monitor further on.
std::optional<WindowPosition> tv_window_position(const std::vector<Monitor>& list) {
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
        .position = tv_window_position(screen_monitors(host)),
        .init_scripts = {},
        .menu = build_tv_window_menu(),
        .takes_focus = focus == TvWindowFocus::Take,
        .on_new_window = {},
    };
    // Held on the TV monitor it opens windowed as everywhere: filling it, with its menu bar.
    options.fullscreen_on = tv_monitor_beside_admin(host);
    if (auto script = shell_identity_script(identity, Role::Admin))
        options.init_scripts.push_back(std::move(*script));
    (void)host.create_window(options);
}

void toggle_tv_window_fullscreen(Host& host, const AppIdentity& identity, TvWindowFocus focus) {
    expect_main_thread();
    if (host.has_window(k_tv_window)) {
        toggle_window_fullscreen(host, k_tv_window);
        return;
    }
    open_tv_window(host, identity, focus);
    auto state = window_in_fullscreen(host, k_tv_window);
    if (state && !state.value())
        toggle_window_fullscreen(host, k_tv_window);
}

} // namespace velm
