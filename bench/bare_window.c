/* The floor of the start-up benchmark: a GtkWindow holding a WebKitWebView that loads the
 * page given as its argument, nothing else. BARE_NO_GPU=1 sets the hardware acceleration
 * policy to never, as the shell does for its admin and client roles. */
#include <gtk/gtk.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc < 2)
        return 2;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    const char* no_gpu = getenv("BARE_NO_GPU");
    if (no_gpu && strcmp(no_gpu, "1") == 0)
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(view, argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
