// The GTK host's web context and settings: the shell's own scheme, downloads, automation.
#include "host/gtk/gtk_host.h"

#include "host/gtk/access.h"
#include "host/gtk/downloads.h"
#include "host/gtk/main_thread.h"
#include "host/gtk/shell_window.h"
#include "host/gtk/startup_trace.h"

#include "core/platform/file.h"
#include "core/platform/path_text.h"
#include "core/platform/private_dir.h"
#include "core/ui/web_memory.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace velm::gtk {

namespace {

// Above the limit the engine ends the web process (WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) and
// the shell's recovery loads the page again in a new one. The engine's own defaults (a third and
// a half of the limit) would keep a TV page at the floor releasing memory all the time; halfway
// and four fifths still release caches well before the end.
constexpr double k_web_memory_conservative = 0.5;
constexpr double k_web_memory_strict = 0.8;
constexpr double k_web_memory_kill = 1.0;

std::optional<std::uint64_t> machine_memory_bytes() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

// Owned by the caller; given to the web context when it is built (it takes a copy).
WebKitMemoryPressureSettings* web_memory_settings() {
    const char* override_text = std::getenv("VELM_WEB_MEMORY_LIMIT_MB");
    auto limit = web_memory_limit(machine_memory_bytes(),
                                  override_text ? std::optional<std::string_view>(override_text)
                                                : std::nullopt);
    if (limit.overridden)
        std::fprintf(stderr, "velm: web process memory limit %u MiB (VELM_WEB_MEMORY_LIMIT_MB)\n",
                     limit.limit_mib);
    WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(settings, limit.limit_mib);
    // The engine checks that each threshold stays below the next one: strict first, upwards.
    webkit_memory_pressure_settings_set_kill_threshold(settings, k_web_memory_kill);
    webkit_memory_pressure_settings_set_strict_threshold(settings, k_web_memory_strict);
    webkit_memory_pressure_settings_set_conservative_threshold(settings, k_web_memory_conservative);
    return settings;
}

constexpr const char* k_cookie_file = "cookies.sqlite";

// Lasting cookies outlive the process, as in a browser: a terminal comes back signed in after a
// crash or an update. The engine's SQLite store writes only cookies with an expiry, so session
// cookies still end with the run. They are sign-ins: the folder and the file are the user's
// alone, and where they cannot be made so the cookies stay in memory for this run.
void keep_cookies(WebKitWebsiteDataManager* manager, const std::filesystem::path& data_dir) {
    std::filesystem::path file = data_dir / k_cookie_file;
    Result<void> kept = ensure_private_dir_at(data_dir);
    if (kept) {
        auto odd = set_aside_odd_entry(file);
        if (odd && odd.value())
            std::fprintf(stderr, "%s\n", odd.value()->c_str());
        kept = odd ? ensure_private_file(file) : Result<void>(Error{odd.error()});
    }
    if (!kept) {
        std::fprintf(stderr, "velm: cookies kept for this run only: %s: %s\n",
                     path_text(file).c_str(), kept.error().c_str());
        return;
    }
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager), file.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<GtkHost*>(data)->automation_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    startup_mark_once("page-requested");
    const PageStore& pages = *static_cast<const PageStore*>(data);
    auto name = shell_page_name(webkit_uri_scheme_request_get_uri(request));
    auto page = name ? pages.find(*name) : std::nullopt;
    // Anything but a stored file, a traversal or another host included, is simply not there.
    std::string body = page ? std::move(page->content) : std::string("not found");
    std::string mime(page ? page->mime_type : std::string_view("text/plain"));

    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, page ? 200 : 404, page ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string content_type = mime;
    if (mime.starts_with("text/") || mime == "application/json")
        content_type += "; charset=utf-8";
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

} // namespace

WebKitSettings* GtkHost::web_settings(NewWindowRequests requests) {
    expect_main_thread();
    auto& settings =
        requests == NewWindowRequests::ToHandler ? m_handler_window_settings : m_settings;
    if (settings)
        return settings.get();
    settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
    if (m_context.tuned_web_settings) {
        // No back/forward UI in the shell, so cached pages would only hold memory.
        webkit_settings_set_enable_page_cache(settings.get(), FALSE);
        // The technician and admin screens are documents and forms; compositing them on the
        // GPU costs a GL context per web process for nothing. The TV display animates and
        // plays media full screen, so it keeps WebKit's own choice.
        if (m_context.role != Role::Tv)
            webkit_settings_set_hardware_acceleration_policy(
                settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    // The engine drops a script's window request made without a click before anyone sees it;
    // where the shell's own handler decides, every request has to reach it.
    if (requests == NewWindowRequests::ToHandler)
        webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), TRUE);
    return settings.get();
}

WebKitWebContext* GtkHost::web_context() {
    expect_main_thread();
    if (m_web_context)
        return m_web_context.get();
    WebKitMemoryPressureSettings* memory = web_memory_settings();
    // The engine names its folders after the program name, which is now the application id:
    // the shop's cookies and stored data stay where earlier versions kept them, under the
    // executable's name, and apart from the shell's own files.
    std::string executable(m_context.identity->executable_name);
    GCharPtr data_dir(g_build_filename(g_get_user_data_dir(), executable.c_str(), nullptr));
    GCharPtr cache_dir(g_build_filename(g_get_user_cache_dir(), executable.c_str(), nullptr));
    auto data_manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", data_dir.get(), "base-cache-directory", cache_dir.get(), nullptr));
    keep_cookies(data_manager.get(), data_dir.get());
    m_web_context = GObjectPtr<WebKitWebContext>::adopt(
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory,
                                        "website-data-manager", data_manager.get(), nullptr)));
    webkit_memory_pressure_settings_free(memory);
    WebKitWebContext* context = m_web_context.get();
    // Every role's pages run sandboxed where the machine allows it. Nothing is added to what
    // WebKit lets in: the shell's pages come through its scheme handler and the server's through
    // the network process, which also writes the downloads; no page reads a file of its own.
    if (m_sandbox.result().on)
        webkit_web_context_set_sandbox_enabled(context, TRUE);
    startup_mark("sandbox-settled");
    if (m_context.tuned_web_settings)
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    // The context outlives the web context: the host is torn down before the builder.
    webkit_web_context_register_uri_scheme(context, k_shell_scheme.data(), on_scheme_request,
                                           const_cast<PageStore*>(&m_context.pages), nullptr);
    // Module scripts of the shell's pages are fetched in CORS mode from their own origin.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(
        webkit_web_context_get_security_manager(context), k_shell_scheme.data());
    // Which windows ask where to save is the core's rule; the host only names the window.
    handle_downloads(context, *this, *m_context.identity, m_context.role,
                     [this](WebKitWebView* view) {
                         for (const auto& [label, window] : m_windows)
                             if (window->view.get() == view)
                                 return label;
                         return std::string();
                     });
    if (m_context.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    startup_mark("web-context");
    return context;
}

} // namespace velm::gtk
