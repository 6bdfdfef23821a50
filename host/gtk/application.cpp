// The GtkApplication around the host: single instance, setup, the loop and its end.
#include "host/gtk/application.h"

#include "core/platform/known_folders.h"
#include "host/gtk/gobject_ptr.h"
#include "host/gtk/main_thread.h"
#include "host/gtk/service_watchdog.h"
#include "host/gtk/startup_trace.h"
#include "host/gtk/window_icon.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace velm::gtk {

namespace {

// The admin and client pages are drawn on the CPU (see GtkHost::web_settings), so GDK's GL and
// WebKit's DMA-BUF renderer would only set up GL and buffers that nothing draws with: start-up
// time and memory for nothing. Set before GDK and WebKit first read them, while this is the only
// thread; a value the technician set is kept.
void leave_gl_unloaded() {
    g_setenv("GDK_GL", "disable", FALSE);
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

// What the shell ends with when it cannot be built or set up.
constexpr int k_failure_status = 101;

gboolean on_quit_signal(gpointer data) {
    g_application_quit(G_APPLICATION(data));
    return G_SOURCE_CONTINUE;
}

} // namespace

GtkHostBuilder::GtkHostBuilder(HostContext context, std::unique_ptr<WebSandboxProbe> sandbox)
    : m_context(std::move(context)), m_sandbox(std::move(sandbox)) {}

GtkHostBuilder::~GtkHostBuilder() = default;

void GtkHostBuilder::set_single_instance(std::function<void(Host&)> on_second_instance) {
    m_on_second_instance = std::move(on_second_instance);
}

void GtkHostBuilder::set_command_handler(CommandHandler handler) {
    m_commands = std::move(handler);
}

void GtkHostBuilder::set_setup(std::function<Result<void>(Host&)> setup) {
    m_setup = std::move(setup);
}

void GtkHostBuilder::set_menu_handler(MenuHandler handler) {
    m_menu_handler = std::move(handler);
}

void GtkHostBuilder::set_key_handler(std::function<void(Host&, ShellKey)> handler) {
    m_key_handler = std::move(handler);
}

void GtkHostBuilder::set_exit_hook(std::function<void(Host&)> hook) {
    m_exit_hook = std::move(hook);
}

void GtkHostBuilder::set_server_gate(std::shared_ptr<ServerGate> gate) {
    m_server_gate = std::move(gate);
}

void GtkHostBuilder::set_page_shown(
    std::function<void(Host&, std::string_view, std::string_view)> hook) {
    m_page_shown = std::move(hook);
}

int GtkHostBuilder::run() {
    adopt_main_thread();
    std::string id(m_context.identity->identifier);
    if (!g_application_id_is_valid(id.c_str())) {
        std::fprintf(stderr, "error building the Velm shell app: invalid application id %s\n",
                     id.c_str());
        return k_failure_status;
    }
    if (m_context.tuned_web_settings && m_context.role != Role::Tv)
        leave_gl_unloaded();
    // Desktops find a window's desktop entry by its Wayland app id or X11 WM_CLASS, which GDK
    // takes from the program name (the executable's otherwise): the entry is named after the
    // application id, so both are that id, with the class not capitalised as GDK would.
    g_set_prgname(id.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "error building the Velm shell app: cannot open the display\n");
        return k_failure_status;
    }
    gdk_set_program_class(id.c_str());
    startup_mark("display");
    if (auto executable = executable_path())
        use_installed_window_icon(executable.value().parent_path());
    // The application id is the D-Bus name: a second copy finds the first through it, asks it
    // to activate and ends inside g_application_run, before any of its own windows exist.
    auto application = GObjectPtr<GtkApplication>::adopt(
        gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS));
    if (!application) {
        std::fprintf(stderr, "error building the Velm shell app\n");
        return k_failure_status;
    }
    g_signal_connect(application.get(), "activate", G_CALLBACK(on_activate), this);
    g_signal_connect(application.get(), "shutdown", G_CALLBACK(on_shutdown), this);
    // A polite kill ends the loop, so the exit hook still ends the server's tree.
    guint signal_sources[] = {
        g_unix_signal_add(SIGTERM, on_quit_signal, application.get()),
        g_unix_signal_add(SIGINT, on_quit_signal, application.get()),
        g_unix_signal_add(SIGHUP, on_quit_signal, application.get()),
    };

    // From the start: a shell that hangs before its first page is ended too.
    ServiceWatchdog watchdog;

    std::string program(m_context.identity->executable_name);
    char* argv[] = {program.data(), nullptr};
    int status = g_application_run(G_APPLICATION(application.get()), 1, argv);
    for (guint source : signal_sources)
        g_source_remove(source);
    return m_failure_status != 0 ? m_failure_status : status;
}

void GtkHostBuilder::on_activate(GApplication* application, gpointer data) {
    static_cast<GtkHostBuilder*>(data)->activate(GTK_APPLICATION(application));
}

void GtkHostBuilder::on_shutdown(GApplication*, gpointer data) {
    static_cast<GtkHostBuilder*>(data)->shutdown();
}

void GtkHostBuilder::activate(GtkApplication* application) {
    if (m_host) {
        // Every later activation is a second copy of the application knocking.
        if (m_on_second_instance)
            m_on_second_instance(*m_host);
        return;
    }
    startup_mark("registered");
    m_host = std::make_unique<GtkHost>(m_context, *m_sandbox, application, m_events, m_commands,
                                       m_menu_handler, m_key_handler);
    if (m_server_gate)
        m_host->set_server_gate(m_server_gate);
    m_host->set_page_shown(m_page_shown);
    m_events->attach(m_host.get());
    auto done = m_setup ? m_setup(*m_host) : Result<void>{};
    if (!done) {
        std::fprintf(stderr, "error while running the Velm shell setup: %s\n",
                     done.error().c_str());
        m_failure_status = k_failure_status;
        g_application_quit(G_APPLICATION(application));
    }
}

void GtkHostBuilder::shutdown() {
    if (!m_host)
        return;
    if (m_exit_hook)
        m_exit_hook(*m_host);
    m_events->attach(nullptr);
    m_host.reset();
}

} // namespace velm::gtk
