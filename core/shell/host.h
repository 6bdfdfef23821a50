// The webview host as the core sees it: windows by label, menus, dialogs, events, the run loop.
// The GTK host implements it; core unit tests use a fake. Nothing here names a toolkit.
#pragma once

#include "core/base/event_sink.h"
#include "core/base/result.h"
#include "core/server/server_gate.h"
#include "core/shell/commands.h"
#include "core/shell/web_sandbox.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velm {

class Host;

// A page's request for a new window (script, link or form target), as the engine saw it.
struct NewWindowRequest {
    std::string url;
    // Made while the page handled a person's click or key press, not by a script on its own.
    bool user_gesture = false;
};

// Called instead of opening the window a page asked for. Nothing opens unless the handler opens
// something itself.
using NewWindowHandler = std::function<void(Host&, const NewWindowRequest& request)>;

// Keys the shell takes from its main window before the page sees them: presses without
// modifiers.
enum class ShellKey {
    F11,
    Escape,
};

struct WindowPosition {
    int x;
    int y;
};

enum class MenuEntryKind {
    Plain,
    Check,
};

struct MenuEntry {
    std::string id;
    std::string text;
    MenuEntryKind kind = MenuEntryKind::Plain;
    bool enabled = true;
    bool checked = false;

    bool operator==(const MenuEntry&) const = default;
};

// A menu bar of plain entries, left to right.
using Menu = std::vector<MenuEntry>;

struct WindowOptions {
    std::string label;
    // An address, or one of the shell's own pages from Host::shell_page_url.
    std::string url;
    std::string title;
    int width = 800; // inner size, logical pixels
    int height = 600;
    // Nothing: the system chooses.
    std::optional<WindowPosition> position;
    // Run in every top-level document of the window before the page's own scripts; never in
    // frames.
    std::vector<std::string> init_scripts;
    // A menu of the window's own; nothing: the application menu.
    std::optional<Menu> menu;
    // Centred on the screen; overrides the position.
    bool centered = false;
    bool resizable = true;
    // Without minimise and maximise buttons, as a small tool window.
    bool minimizable = true;
    bool always_on_top = false;
    // False: shown without taking the keyboard from the window that has it.
    bool takes_focus = true;
    // Nothing: the engine's own handling of new windows.
    NewWindowHandler on_new_window;
    // Opens full screen on the monitor at that index of Host::monitors() (an index past the
    // list's end: wherever the window system chooses), instead of windowed.
    std::optional<std::size_t> fullscreen_on;
    // Kept above the window with that label and centred over it, as its dialog; no such window:
    // as if none were named.
    std::optional<std::string> parent;
};

struct Monitor {
    std::string name;
    int x; // top-left corner and size, physical pixels
    int y;
    int width;
    int height;
    double scale_factor;
    // The top-left corner in the units of WindowOptions::position: a window asked for there
    // lands on this monitor. Under a scale factor it differs from x and y.
    WindowPosition window_origin;
};

enum class MessageKind {
    Info,
    Warning,
    Error,
};

enum class MessageChoice {
    Confirmed,
    Declined,
};

// Every operation may be called from any thread unless it says otherwise. Calls from another
// thread are carried out on the main thread and the caller waits for the result, so a worker
// must never call in while the main thread waits for that worker.
// Window operations fail with a text when no window has the label.
class Host : public EventSink {
public:
    // The address of one of the shell's own pages; "/" is the bootstrap page.
    virtual std::string shell_page_url(std::string_view path) const = 0;
    // The directory of the running executable (server/, ui/, media/ in an installed layout).
    virtual Result<std::filesystem::path> resource_dir() const = 0;

    // Fails when a window with the label exists already.
    virtual Result<void> create_window(const WindowOptions& options) = 0;
    virtual bool has_window(std::string_view label) = 0;
    virtual Result<void> close_window(std::string_view label) = 0;
    virtual Result<void> focus_window(std::string_view label) = 0;
    virtual Result<bool> is_focused(std::string_view label) = 0;
    virtual Result<void> navigate(std::string_view label, std::string_view url) = 0;
    // The address of the document the window shows (committed, not a pending navigation).
    virtual Result<std::string> current_url(std::string_view label) = 0;
    virtual Result<bool> is_fullscreen(std::string_view label) = 0;
    virtual Result<void> set_fullscreen(std::string_view label, bool fullscreen) = 0;
    // Full screen on the monitor at that index of monitors(); an index past the list's end
    // leaves the choice to the window system, as set_fullscreen does.
    virtual Result<void> set_fullscreen_on(std::string_view label, std::size_t monitor) = 0;
    virtual Result<std::vector<Monitor>> monitors(std::string_view label) = 0;
    // Whether windows land where WindowOptions::position asks and a window moved by a person
    // stays put (X11); false where the compositor places every window itself (Wayland).
    virtual bool places_windows() = 0;
    // Fire and forget: the script's result and errors are not reported back. Asked for before
    // the window's first page has finished loading, it runs once that page has.
    virtual Result<void> run_script(std::string_view label, std::string_view script) = 0;

    // Main thread only. Calls back on the main thread soon after a window appears or goes,
    // shows another address (same-document changes included) or enters or leaves full
    // screen; changes close together may come as one call. Replaces any earlier watcher.
    virtual void watch_windows(std::function<void(Host&)> on_change) = 0;
    // Whether a press of the key in the main window goes to the key handler instead of the
    // page. Windows of other programs are never affected.
    virtual Result<void> catch_key(ShellKey key, bool caught) = 0;

    // The menu every window shows unless it has its own.
    virtual Result<void> set_application_menu(const Menu& menu) = 0;
    virtual Result<void> set_window_menu(std::string_view label, const Menu& menu) = 0;
    virtual Result<void> remove_window_menu(std::string_view label) = 0;
    // Hiding keeps the menu; showing puts the same bar back. A change counts as a change of the
    // window for watch_windows.
    virtual Result<void> set_menu_bar_visible(std::string_view label, bool visible) = 0;
    virtual Result<bool> is_menu_bar_visible(std::string_view label) = 0;
    // Applies to the entry with that id in every menu that has it.
    virtual Result<void> set_menu_entry_enabled(std::string_view id, bool enabled) = 0;
    virtual Result<void> set_menu_entry_checked(std::string_view id, bool checked) = 0;

    // Worker threads only: these wait for the user. Each is the dialog of the window labelled
    // `parent` (kept above it, centred over it), else of the main window, else of none.
    virtual void message_box_over(std::string_view parent, MessageKind kind,
                                  std::string_view text) = 0;
    // The main window's.
    void message_box(MessageKind kind, std::string_view text) {
        message_box_over("main", kind, text);
    }
    virtual MessageChoice ask(std::string_view parent, std::string_view text,
                              std::string_view confirm_label, std::string_view decline_label) = 0;
    // Nothing when the user cancels. Opens in folder where one is given.
    virtual std::optional<std::filesystem::path>
    save_file_dialog(std::string_view suggested_name,
                     const std::optional<std::filesystem::path>& folder) = 0;

    // Any thread: ends the event loop; the exit hook still runs. Returns at once.
    virtual void quit() = 0;

    // Settled before the first window's web content starts and fixed for the process.
    virtual WebSandboxState web_sandbox() = 0;

    // Fixed for the process: the shell runs alone in a kiosk session (--kiosk), where the
    // compositor gives its window the whole output and nothing of a desktop is around it.
    virtual bool kiosk() const { return false; }
};

// What a page call is answered with; NotOurs is refused by the host in its own words.
using CommandHandler =
    std::function<CommandOutcome(std::string_view name, const nlohmann::json& args)>;

// A click on a menu entry: the label of the window whose menu it was, and the entry's id.
using MenuHandler = std::function<void(Host&, std::string_view window, std::string_view id)>;

// Assembles the application: run() registers its hooks here, then starts the loop. Every hook
// runs on the main thread, one at a time.
class HostBuilder {
public:
    virtual ~HostBuilder() = default;

    // Delivery of events to every window; usable before the loop runs.
    virtual std::shared_ptr<EventSink> event_sink() = 0;
    // Registered first: a second copy of the application ends before anything else is set up,
    // and this runs in the first copy instead.
    virtual void set_single_instance(std::function<void(Host&)> on_second_instance) = 0;
    virtual void set_command_handler(CommandHandler handler) = 0;
    // Once, when the loop is ready and before any window exists. A failure stops the shell.
    virtual void set_setup(std::function<Result<void>(Host&)> setup) = 0;
    virtual void set_menu_handler(MenuHandler handler) = 0;
    // The admin's gate to the local server's origin: every window's loads there are blocked
    // while it is closed, and its documents wait for it to open. None: no origin is gated.
    virtual void set_server_gate(std::shared_ptr<ServerGate> gate) = 0;
    // Told of every top-level document a window has committed, past every decision about it:
    // the window's label and the document's address. None: nobody is told.
    virtual void set_page_shown(
        std::function<void(Host&, std::string_view window_label, std::string_view url)> hook) = 0;
    // Presses of the keys the host was asked to catch; must return quickly.
    virtual void set_key_handler(std::function<void(Host&, ShellKey)> handler) = 0;
    // When the loop ends: the last window closed or the application was asked to quit.
    virtual void set_exit_hook(std::function<void(Host&)> hook) = 0;
    // Builds the application and runs the loop until it ends; the process exit status.
    virtual int run() = 0;
};

} // namespace velm
