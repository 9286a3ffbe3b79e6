// Downloads that a page starts (a link served as an attachment, in a controller's page): the
// user picks where the file goes in the system's save dialog, or cancels. WebKit holds the
// download until a destination is set, so nothing is written before the answer.

#include "lib/download_name.hpp"
#include "shell/gtk_shell.hpp"

#include <string>

namespace tessary::shell {

namespace {

// The one save dialog that may be open. A page that starts download after download (script
// can) would otherwise stack dialog on dialog over the window; while one is open, the user
// cannot click for another, so a further download is the page's own and is cancelled.
GtkFileChooserNative* g_open_dialog = nullptr;

// Whether a download (while no dialog is open) asks. A page that downloads in a loop would put
// the next dialog up as soon as the user answers one and keep the window out of reach; so
// once the user has cancelled a dialog, downloads are cancelled without a question, and only
// a press of the user's in the window (GTK's events of real input, which a page's script
// cannot make) lets one more dialog come. A new web-interface visit asks for every one again.
enum class Asking { every_download, refusing, one_more };
Asking g_asking = Asking::every_download;

// GTK's own translated label, so the title is in the system's language like the dialog.
std::string save_dialog_title() {
    std::string label = g_dpgettext2("gtk30", "Stock label", "Save _As");
    std::erase(label, '_');
    return label;
}

GtkWindow* dialog_parent(WebKitDownload* download) {
    if (WebKitWebView* view = webkit_download_get_web_view(download)) {
        GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
        if (GTK_IS_WINDOW(top)) return GTK_WINDOW(top);
    }
    auto* main = current_shell().window("main");
    return main ? main->window : nullptr;
}

void on_save_answer(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* download = static_cast<WebKitDownload*>(data);
    char* path = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)) : nullptr;
    if (path) {
        // The dialog has asked before replacing a file.
        webkit_download_set_allow_overwrite(download, TRUE);
        webkit_download_set_destination(download, path);
        g_free(path);
    } else {
        webkit_download_cancel(download);
        g_asking = Asking::refusing;
    }
    g_open_dialog = nullptr;
    g_object_unref(dialog);
    g_object_unref(download);
}

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer) {
    if (g_open_dialog || g_asking == Asking::refusing) {
        webkit_download_cancel(download);
        return TRUE;
    }
    // One dialog for each press: the page may be the one that takes it, should it start a
    // download before the one the user pressed for.
    if (g_asking == Asking::one_more) g_asking = Asking::refusing;
    const std::string title = save_dialog_title();
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), dialog_parent(download),
                                                               GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    gtk_file_chooser_set_current_folder(chooser, folder ? folder : g_get_home_dir());
    gtk_file_chooser_set_current_name(chooser, safe_download_name(suggested ? suggested : "").c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(on_save_answer), g_object_ref(download));
    g_open_dialog = dialog;
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return TRUE;  // the answer comes later; WebKit waits for it
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

void on_user_press() {
    if (g_asking == Asking::refusing) g_asking = Asking::one_more;
}

// At the button's release, not its press: a dialog that came up while the button is still down
// would take the release, and the click the user meant (on a link, on Back) would never happen.
gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer) {
    on_user_press();
    return FALSE;
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer) {
    // A modifier alone (the Alt of Alt+Tab) asks for nothing; a held key's repeats count as presses.
    if (!event->is_modifier) on_user_press();
    return FALSE;
}

}  // namespace

void ask_for_downloads_again() { g_asking = Asking::every_download; }

void ask_again_after_user_presses(WebKitWebView* view) {
    // Before WebKit's own handlers, so the press counts before the page sees it. A press while
    // a dialog is open goes to that modal dialog, not to the view.
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), nullptr);
    g_signal_connect(view, "key-press-event", G_CALLBACK(on_key_press), nullptr);
}

void handle_downloads(WebKitWebContext* context) {
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace tessary::shell
