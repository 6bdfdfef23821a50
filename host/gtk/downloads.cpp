// Download signals of WebKit: decide-destination admits and stages, received-data and a timer
// hold the transfer to its bounds, failed and finished hand over to the core's save queue or to
// the download folder.
#include "host/gtk/downloads.h"

#include "core/base/worker_thread.h"
#include "core/platform/disk_space.h"
#include "core/platform/path_text.h"
#include "core/ui/download_bounds.h"
#include "core/ui/downloads.h"
#include "host/gtk/gobject_ptr.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace velm::gtk {

namespace {

// Landings waiting for their move into the download folder; the rate and open bounds keep this
// short.
constexpr std::size_t k_max_waiting_landings = 64;
// How often a transfer is looked at for a stall and for its average speed.
constexpr guint k_stall_check_seconds = 1;

struct DownloadHandling {
    Host* host;
    const AppIdentity* identity;
    Role role;
    DownloadLimits limits;
    WindowOfView window_of;
    SaveQueue saves;
    SerialWorker landings{k_max_waiting_landings};
    DownloadRate rate{};
    OpenDownloads open{};
};

// Lives as long as its WebKitDownload, which owns it.
struct ActiveDownload {
    DownloadHandling* handling;
    WebKitDownload* download; // not owned: this lives inside it
    DownloadRule rule;
    bool admitted = false; // counted by the save queue, or by the open bound when nobody asks
    bool failed = false;
    TransferStop stopped = TransferStop::None;
    std::optional<StagedDownload> staged;
    std::optional<TransferWatch> watch;
    guint stall_timer = 0;

    ~ActiveDownload() {
        if (stall_timer != 0)
            g_source_remove(stall_timer);
    }
};

// A page's address as a line of standard error may show it: no user name or password, no
// control characters, not long.
std::string printable(std::string_view text) {
    std::string without_user(text);
    if (auto scheme = without_user.find("://"); scheme != std::string::npos) {
        auto host = scheme + 3;
        auto end = without_user.find_first_of("/?#", host);
        auto at = without_user.rfind('@', end == std::string::npos ? std::string::npos : end);
        if (at != std::string::npos && at >= host)
            without_user.erase(host, at + 1 - host);
    }
    text = without_user;
    std::string out;
    for (unsigned char c : text.substr(0, 200))
        out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    return text.size() > 200 ? out + "..." : out;
}

void say(std::string_view line) {
    std::fprintf(stderr, "velm: %.*s\n", static_cast<int>(line.size()), line.data());
}

std::string request_uri(WebKitDownload* download) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

// Cancelling makes WebKit report the download failed, then finished.
void stop_transfer(ActiveDownload& active, TransferStop stop) {
    if (stop == TransferStop::None || active.stopped != TransferStop::None)
        return;
    active.stopped = stop;
    say("a download from " + printable(request_uri(active.download)) +
        " was stopped: " + transfer_stop_text(stop, active.handling->limits));
    webkit_download_cancel(active.download);
}

gboolean on_stall_check(gpointer data) {
    auto* active = static_cast<ActiveDownload*>(data);
    if (!active->watch)
        return G_SOURCE_CONTINUE;
    stop_transfer(*active, active->watch->on_tick(DownloadClock::now()));
    return G_SOURCE_CONTINUE;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_filename, gpointer data) {
    auto* active = static_cast<ActiveDownload*>(data);
    DownloadHandling& handling = *active->handling;
    active->rule =
        download_rule(handling.role, handling.window_of(webkit_download_get_web_view(download)));
    std::string uri_text = request_uri(download);

    if (active->rule.asks_where) {
        if (!handling.saves.admit()) {
            webkit_download_cancel(download);
            return TRUE;
        }
        active->admitted = true;
    } else if (!handling.rate.admit(active->rule.window, DownloadClock::now())) {
        say("a download from " + printable(uri_text) + " was refused: the window \"" +
            active->rule.window + "\" has started " + std::to_string(k_downloads_per_minute) +
            " downloads within the last minute");
        webkit_download_cancel(download);
        return TRUE;
    } else if (!handling.open.admit()) {
        say("a download from " + printable(uri_text) +
            " was refused: " + std::to_string(handling.open.max_open()) + " downloads are open");
        webkit_download_cancel(download);
        return TRUE;
    } else {
        active->admitted = true;
    }

    auto staged =
        stage_download(*handling.identity, uri_text, suggested_filename ? suggested_filename : "");
    GCharPtr uri(staged ? g_filename_to_uri(staged.value().staged_path.c_str(), nullptr, nullptr)
                        : nullptr);
    if (!uri) {
        say("a download could not be staged: " +
            (staged ? std::string("no address for its file") : staged.error()));
        webkit_download_cancel(download);
        return TRUE;
    }
    std::filesystem::path staging = staged.value().staged_path.parent_path();
    active->staged = staged.value();
    active->watch.emplace(
        handling.limits, [staging] { return free_disk_space(staging); }, DownloadClock::now());

    WebKitURIResponse* response = webkit_download_get_response(download);
    guint64 announced = response ? webkit_uri_response_get_content_length(response) : 0;
    TransferStop stop = active->watch->on_start(
        announced > 0 ? std::optional<std::uint64_t>(announced) : std::nullopt);
    if (stop != TransferStop::None) {
        stop_transfer(*active, stop);
        return TRUE;
    }
    if (active->rule.asks_where)
        pending_downloads().insert(staged.value());
    // The staged name is new, so nothing is ever overwritten there either.
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, uri.get());
    active->stall_timer = g_timeout_add_seconds(k_stall_check_seconds, on_stall_check, active);
    return TRUE;
}

void on_received_data(WebKitDownload* download, guint64, gpointer data) {
    auto* active = static_cast<ActiveDownload*>(data);
    if (!active->watch)
        return;
    stop_transfer(*active,
                  active->watch->on_data(webkit_download_get_received_data_length(download),
                                         DownloadClock::now()));
}

void on_failed(WebKitDownload*, GError*, gpointer data) {
    static_cast<ActiveDownload*>(data)->failed = true;
}

void land(DownloadHandling& handling, StagedDownload staged) {
    const AppIdentity* identity = handling.identity;
    std::filesystem::path path = staged.staged_path;
    auto posted = handling.landings.post([identity, staged = std::move(staged)] {
        (void)land_download(*identity, staged.staged_path, staged.suggested_name, say);
    });
    if (!posted) {
        say("a download was dropped: " + posted.error());
        (void)remove_file(path);
    }
}

void on_finished(WebKitDownload* download, gpointer data) {
    auto* active = static_cast<ActiveDownload*>(data);
    if (active->stall_timer != 0) {
        g_source_remove(active->stall_timer);
        active->stall_timer = 0;
    }
    DownloadHandling& handling = *active->handling;
    bool succeeded = !active->failed && active->stopped == TransferStop::None;
    if (active->rule.asks_where && active->admitted) {
        active->admitted = false;
        if (!active->staged) {
            // Refused or stopped before it was staged: the slot goes, the box says so.
            handling.saves.finish(StagedDownload{}, false, std::nullopt);
            return;
        }
        // Stopped before it was in the table: put it there, so that it ends like the others.
        pending_downloads().insert(*active->staged);
        const char* destination = webkit_download_get_destination(download);
        GCharPtr path(destination ? g_filename_from_uri(destination, nullptr, nullptr) : nullptr);
        std::optional<std::filesystem::path> final_path;
        if (path)
            final_path = std::filesystem::path(path.get());
        finish_download(handling.saves, pending_downloads(), active->staged->id, succeeded,
                        final_path);
        active->staged.reset();
        return;
    }
    if (active->admitted) {
        // Landing is a move on the worker; the slot goes when the transfer ends, as its file is
        // whole by then and the landing queue has a bound of its own.
        active->admitted = false;
        handling.open.close();
    }
    if (active->staged) {
        if (succeeded)
            land(handling, *active->staged);
        else
            (void)remove_file(active->staged->staged_path);
    }
    active->staged.reset();
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* active = new ActiveDownload{};
    active->handling = static_cast<DownloadHandling*>(data);
    active->download = download;
    g_object_set_data_full(G_OBJECT(download), "velm-download", active,
                           [](gpointer p) { delete static_cast<ActiveDownload*>(p); });
    // The handlers go with the download, and the state they share with it.
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), active);
    g_signal_connect(download, "received-data", G_CALLBACK(on_received_data), active);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), active);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), active);
}

} // namespace

void handle_downloads(WebKitWebContext* context, Host& host, const AppIdentity& identity, Role role,
                      WindowOfView window_of) {
    auto* handling = new DownloadHandling{
        .host = &host,
        .identity = &identity,
        .role = role,
        .limits = download_limits(role),
        .window_of = std::move(window_of),
        .saves = SaveQueue(host),
    };
    g_object_set_data_full(G_OBJECT(context), "velm-downloads", handling,
                           [](gpointer p) { delete static_cast<DownloadHandling*>(p); });
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), handling);
}

} // namespace velm::gtk
