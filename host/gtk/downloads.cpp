// Download signals of WebKit: decide-destination stages, failed and finished hand over to the
// core's save job or to the safe default.
#include "host/gtk/downloads.h"

#include "core/ui/downloads.h"
#include "host/gtk/gobject_ptr.h"

#include <optional>
#include <string>

namespace velm::gtk {

namespace {

struct DownloadHandling {
    Host* host;
    const AppIdentity* identity;
    AsksWhereToSave asks_where;
};

// Lives as long as its WebKitDownload, which owns it.
struct ActiveDownload {
    DownloadHandling* handling;
    bool asks_where = false;
    bool failed = false;
    std::optional<StagedDownload> staged;
};

std::string request_uri(WebKitDownload* download) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_filename, gpointer data) {
    auto* active = static_cast<ActiveDownload*>(data);
    const DownloadHandling& handling = *active->handling;
    active->asks_where = handling.asks_where(webkit_download_get_web_view(download));
    auto staged = stage_download(*handling.identity, request_uri(download),
                                 suggested_filename ? suggested_filename : "");
    GCharPtr uri(staged ? g_filename_to_uri(staged.value().staged_path.c_str(), nullptr, nullptr)
                        : nullptr);
    if (!uri) {
        if (active->asks_where)
            show_save_error(*handling.host);
        webkit_download_cancel(download);
        return TRUE;
    }
    active->staged = staged.value();
    if (active->asks_where)
        pending_downloads().insert(std::move(staged.value()));
    // The staged name is new, so nothing is ever overwritten there either.
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, uri.get());
    return TRUE;
}

void on_failed(WebKitDownload*, GError*, gpointer data) {
    static_cast<ActiveDownload*>(data)->failed = true;
}

void publish_to_download_folder(StagedDownload staged) {
    start_detached([staged = std::move(staged)] {
        auto folder = default_download_dir();
        if (folder)
            (void)publish_download(staged.staged_path, folder.value(), staged.suggested_name);
        else
            (void)remove_file(staged.staged_path);
    });
}

void on_finished(WebKitDownload* download, gpointer data) {
    auto* active = static_cast<ActiveDownload*>(data);
    if (!active->staged)
        return; // cancelled before it was staged
    if (active->asks_where) {
        const char* destination = webkit_download_get_destination(download);
        GCharPtr path(destination ? g_filename_from_uri(destination, nullptr, nullptr) : nullptr);
        std::optional<std::filesystem::path> final_path;
        if (path)
            final_path = std::filesystem::path(path.get());
        finish_download(*active->handling->host, pending_downloads(), active->staged->id,
                        !active->failed, final_path);
    } else if (active->failed) {
        (void)remove_file(active->staged->staged_path);
    } else {
        publish_to_download_folder(*active->staged);
    }
    active->staged.reset();
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* active = new ActiveDownload{};
    active->handling = static_cast<DownloadHandling*>(data);
    g_object_set_data_full(G_OBJECT(download), "velm-download", active,
                           [](gpointer p) { delete static_cast<ActiveDownload*>(p); });
    // The handlers go with the download, and the state they share with it.
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), active);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), active);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), active);
}

} // namespace

void handle_downloads(WebKitWebContext* context, Host& host, const AppIdentity& identity,
                      AsksWhereToSave asks_where) {
    auto* handling = new DownloadHandling{&host, &identity, std::move(asks_where)};
    g_object_set_data_full(G_OBJECT(context), "velm-downloads", handling,
                           [](gpointer p) { delete static_cast<DownloadHandling*>(p); });
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), handling);
}

} // namespace velm::gtk
