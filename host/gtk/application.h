// The GtkApplication around the host: single instance, setup, the loop and its end.
#pragma once

#include "core/shell/host.h"
#include "host/gtk/gtk_host.h"
#include "host/gtk/host_context.h"
#include "host/gtk/web_sandbox.h"

#include <memory>

namespace velm::gtk {

// Collects the host's handlers through its setters, and run() uses them in this order: it creates
// the GtkApplication, the first activation builds the GtkHost and runs setup, and shutdown calls
// the exit hook and then drops the host. The command, menu and key handlers are handed to the host
// at the first activation, so setting them after that does not reach it.
class GtkHostBuilder final : public HostBuilder {
public:
    GtkHostBuilder(HostContext context, std::unique_ptr<WebSandboxProbe> sandbox);
    ~GtkHostBuilder() override;

    // Hands out the relay before any host exists. Events emitted before the first activation, or
    // after shutdown detaches the host, are dropped.
    std::shared_ptr<EventSink> event_sink() override { return m_events; }
    void set_single_instance(std::function<void(Host&)> on_second_instance) override;
    void set_command_handler(CommandHandler handler) override;
    void set_setup(std::function<Result<void>(Host&)> setup) override;
    void set_menu_handler(MenuHandler handler) override;
    void set_key_handler(std::function<void(Host&, ShellKey)> handler) override;
    void set_exit_hook(std::function<void(Host&)> hook) override;
    void set_server_gate(std::shared_ptr<ServerGate> gate) override;
    void
    set_page_shown(std::function<void(Host&, std::string_view, std::string_view)> hook) override;
    int run() override;

private:
    static void on_activate(GApplication* application, gpointer data);
    static void on_shutdown(GApplication* application, gpointer data);
    void activate(GtkApplication* application);
    void shutdown();

    HostContext m_context;
    std::unique_ptr<WebSandboxProbe> m_sandbox;
    // Created with the builder, so the sink can be shared before run() and before the host it
    // relays to exists.
    std::shared_ptr<EventRelay> m_events = std::make_shared<EventRelay>();
    std::function<void(Host&)> m_on_second_instance;
    CommandHandler m_commands;
    std::function<Result<void>(Host&)> m_setup;
    MenuHandler m_menu_handler;
    std::function<void(Host&, ShellKey)> m_key_handler;
    std::function<void(Host&)> m_exit_hook;
    std::shared_ptr<ServerGate> m_server_gate;
    std::function<void(Host&, std::string_view, std::string_view)> m_page_shown;
    // Null until the first activation. Once it is set, every later activation counts as a second
    // copy knocking.
    std::unique_ptr<GtkHost> m_host;
    // Nonzero only after setup failed. run() then returns it in place of the loop's own status.
    int m_failure_status = 0;
};

} // namespace velm::gtk
