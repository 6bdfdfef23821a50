// The GTK host's dialogs: message boxes, questions and the save dialog, from any thread.
#include "host/gtk/gtk_host.h"

#include "host/gtk/access.h"
#include "host/gtk/main_thread.h"
#include "host/gtk/shell_window.h"

#include <future>

namespace velm::gtk {

namespace {

// Waits for a dialog that the main thread shows. On the main thread itself the dialog runs
// in a nested loop instead.
int run_dialog(const std::function<GtkDialog*()>& build) {
    // On the main thread the caller cannot block on a future, because that thread's own loop has
    // to show the dialog. So gtk_dialog_run spins a nested loop until a response arrives, and the
    // dialog is destroyed here because no response handler is connected on this path.
    if (on_main_thread()) {
        GtkDialog* dialog = build();
        int response = gtk_dialog_run(dialog);
        gtk_widget_destroy(GTK_WIDGET(dialog));
        return response;
    }
    // Off the main thread the worker waits on this future until the response handler sets it. The
    // posted lambda and the handler capture locals by reference, and this frame stays alive in
    // result.get() until the answer is set.
    std::promise<int> answer;
    auto result = answer.get_future();
    post_to_main([&] {
        GtkDialog* dialog = build();
        // Heap-held so it outlives the posted lambda. The destroy notify passed with it deletes it
        // when the handler is disconnected, which happens when the dialog is destroyed.
        auto* done =
            new std::function<void(int)>([&answer](int response) { answer.set_value(response); });
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
                (*static_cast<std::function<void(int)>*>(data))(response);
                // Destroying the dialog inside its own response handler ends it and, with it,
                // frees the heap-held std::function.
                gtk_widget_destroy(GTK_WIDGET(self));
            }),
            done,
            [](gpointer data, GClosure*) { delete static_cast<std::function<void(int)>*>(data); },
            G_CONNECT_DEFAULT);
        // No nested loop here: the posted lambda returns to the main loop, and the answer comes
        // back through the response signal.
        gtk_widget_show_all(GTK_WIDGET(dialog));
    });
    // The caller's thread blocks here until the user answers or closes the dialog.
    return result.get();
}

GtkMessageType message_type(MessageKind kind) {
    switch (kind) {
    case MessageKind::Info:
        return GTK_MESSAGE_INFO;
    case MessageKind::Warning:
        return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
        return GTK_MESSAGE_ERROR;
    }
    // Reached only for a value outside the enum's three cases, which then gets an info box.
    return GTK_MESSAGE_INFO;
}

} // namespace

// A dialog asked over a window that is already gone falls back to the main window. If neither
// exists, nullptr gives an unparented dialog.
GtkWindow* GtkHost::dialog_parent(std::string_view label) {
    ShellWindow* window = find(label);
    if (!window)
        window = find(k_main_window);
    return window ? GTK_WINDOW(window->window.get()) : nullptr;
}

void GtkHost::message_box_over(std::string_view parent, MessageKind kind, std::string_view text) {
    expect_worker_thread();
    // The views are copied into owned strings, so the builder reads them even when it runs later
    // on the main thread. They live long enough because run_dialog waits.
    std::string message(text), owner(parent);
    // The response is ignored: with only an OK button, any response, closing included, just ends
    // the wait.
    run_dialog([&]() -> GtkDialog* {
        GtkWidget* dialog =
            gtk_message_dialog_new(dialog_parent(owner), GTK_DIALOG_MODAL, message_type(kind),
                                   GTK_BUTTONS_OK, "%s", message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog),
                             std::string(m_context.identity->product_name).c_str());
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
        return GTK_DIALOG(dialog);
    });
}

MessageChoice GtkHost::ask(std::string_view parent, std::string_view text,
                           std::string_view confirm_label, std::string_view decline_label) {
    expect_worker_thread();
    std::string message(text), confirm(confirm_label), decline(decline_label), owner(parent);
    int response = run_dialog([&]() -> GtkDialog* {
        GtkWidget* dialog =
            gtk_message_dialog_new(dialog_parent(owner), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                   GTK_BUTTONS_NONE, "%s", message.c_str());
        // Both buttons are added in this order, decline first, and each is tied to its own
        // response code.
        gtk_dialog_add_button(GTK_DIALOG(dialog), decline.c_str(), GTK_RESPONSE_REJECT);
        gtk_dialog_add_button(GTK_DIALOG(dialog), confirm.c_str(), GTK_RESPONSE_ACCEPT);
        gtk_window_set_title(GTK_WINDOW(dialog),
                             std::string(m_context.identity->product_name).c_str());
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
        return GTK_DIALOG(dialog);
    });
    // Every response other than accept counts as declined: the decline button, closing the window
    // and Escape alike.
    return response == GTK_RESPONSE_ACCEPT ? MessageChoice::Confirmed : MessageChoice::Declined;
}

std::optional<std::filesystem::path>
GtkHost::save_file_dialog(std::string_view suggested_name,
                          const std::optional<std::filesystem::path>& folder) {
    expect_worker_thread();
    std::string name(suggested_name);
    std::optional<std::filesystem::path> chosen;
    // This builder connects its response handler before run_dialog connects its own. It therefore
    // runs first and fills chosen before the dialog is destroyed and before the waiting thread is
    // released.
    int response = run_dialog([&]() -> GtkDialog* {
        ShellWindow* main = find(k_main_window);
        // Untitled, GTK would name the dialog after the program; this is the title its own
        // save dialogs carry, in the toolkit's language where it has one.
        GtkWidget* dialog = gtk_file_chooser_dialog_new(
            g_dgettext("gtk30", "Save File"), main ? GTK_WINDOW(main->window.get()) : nullptr,
            GTK_FILE_CHOOSER_ACTION_SAVE, g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL,
            g_dgettext("gtk30", "_Save"), GTK_RESPONSE_ACCEPT, nullptr);
        // GTK asks before replacing an existing file, so an accepted response already includes the
        // user's consent to overwrite.
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
        // Without a folder, GTK picks its own starting folder.
        if (folder)
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder->c_str());
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
        g_signal_connect(dialog, "response",
                         G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
                             if (response != GTK_RESPONSE_ACCEPT)
                                 return;
                             // The filename is read inside the handler because the dialog is
                             // destroyed right after the response. A null result leaves chosen
                             // empty.
                             GCharPtr file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self)));
                             if (file)
                                 *static_cast<std::optional<std::filesystem::path>*>(data) =
                                     std::filesystem::path(file.get());
                         }),
                         &chosen);
        return GTK_DIALOG(dialog);
    });
    // Cancel, closing and Escape give nullopt. An accept with no local filename also gives
    // nullopt, through the empty chosen.
    if (response != GTK_RESPONSE_ACCEPT)
        return std::nullopt;
    return chosen;
}

} // namespace velm::gtk
