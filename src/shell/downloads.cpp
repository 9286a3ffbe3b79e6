// Downloads that a page starts (a link served as an attachment, in a controller's page): the
// user picks where the file goes in the system's save dialog, or cancels. WebKit holds the
// download until a destination is set, so nothing is written before the answer.

#include "lib/download_name.hpp"
#include "shell/gtk_shell.hpp"

#include <algorithm>
#include <deque>
#include <string>

namespace tessary::shell {

namespace {

// The one save dialog that may be open. A page that starts download after download (script
// can) would otherwise stack dialog on dialog over the window; while one is open, the user
// cannot click for another, so a further download is the page's own and is cancelled.
GtkFileChooserNative* g_open_dialog = nullptr;

// Whether a download (while no dialog is open) asks. A page that downloads in a loop would put
// the next dialog up as soon as the user answers one and keep the window out of reach; so
// once the user has cancelled a dialog, only a download the user asked for asks, and what the
// page starts by itself (a timer, a frame added by script) is cancelled without a question.
// A new web-interface visit asks for every one again.
enum class Asking { every_download, users_own };
Asking g_asking = Asking::every_download;

// Whether the user's latest press in a view was one that follows a link or presses a button
// (a click, a tap, Enter, Space). WebKit marks a navigation as the user's while the page
// handles any of the user's input, typing included; this keeps letters and arrows out.
bool g_last_press_activates = false;

// Addresses the user asked for (a navigation WebKit marks as the user's own), whose answer
// has not become a download yet. A download of one of them asks, however long the controller
// took to answer. Few: one for each such press, and the oldest go first.
std::deque<std::string> g_asked_for;
constexpr std::size_t kMaxAskedFor = 8;

bool take_asked_for(const char* uri) {
    if (!uri) return false;
    auto it = std::find(g_asked_for.begin(), g_asked_for.end(), uri);
    if (it == g_asked_for.end()) return false;
    g_asked_for.erase(it);
    return true;
}

// Set on a download the user asked for.
constexpr const char* kUsersOwn = "tessary-users-own";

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
        g_asking = Asking::users_own;
    }
    g_open_dialog = nullptr;
    g_object_unref(dialog);
    g_object_unref(download);
}

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer) {
    bool users_own = g_object_get_data(G_OBJECT(download), kUsersOwn) != nullptr;
    if (g_open_dialog || (g_asking == Asking::users_own && !users_own)) {
        webkit_download_cancel(download);
        return TRUE;
    }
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
    if (take_asked_for(webkit_uri_request_get_uri(webkit_download_get_request(download)))) {
        g_object_set_data(G_OBJECT(download), kUsersOwn, GINT_TO_POINTER(1));
    }
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

// At the button's release: that is where the page gets its click.
gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer) {
    g_last_press_activates = true;
    return FALSE;
}

gboolean on_touch(GtkWidget*, GdkEvent* event, gpointer) {
    if (event->type == GDK_TOUCH_END) g_last_press_activates = true;
    return FALSE;
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer) {
    // A modifier alone (the Shift of a capital, the Alt of Alt+Tab) changes nothing.
    if (event->is_modifier) return FALSE;
    switch (event->keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
    case GDK_KEY_space:
    case GDK_KEY_KP_Space:
        g_last_press_activates = true;
        break;
    default:
        g_last_press_activates = false;
    }
    return FALSE;
}

// The context menu's "Download Linked File" starts its download with no navigation to mark as
// the user's; its item is replaced by one that starts the same download and marks it so.
void on_download_link_chosen(GSimpleAction*, GVariant* target, gpointer view) {
    WebKitDownload* download =
        webkit_web_view_download_uri(WEBKIT_WEB_VIEW(view), g_variant_get_string(target, nullptr));
    g_object_set_data(G_OBJECT(download), kUsersOwn, GINT_TO_POINTER(1));
    g_object_unref(download);
}

gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                         gpointer) {
    const char* link = webkit_hit_test_result_get_link_uri(hit);
    if (!link || !(g_str_has_prefix(link, "http://") || g_str_has_prefix(link, "https://"))) return FALSE;
    guint position = 0;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next, ++position) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
        if (webkit_context_menu_item_get_stock_action(item) != WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK) {
            continue;
        }
        // WebKit's own label, in the system's language.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        std::string label = gtk_action_get_label(webkit_context_menu_item_get_action(item));
        G_GNUC_END_IGNORE_DEPRECATIONS
        GSimpleAction* action = g_simple_action_new("download-linked-file", G_VARIANT_TYPE_STRING);
        g_signal_connect_object(action, "activate", G_CALLBACK(on_download_link_chosen), view, GConnectFlags{});
        WebKitContextMenuItem* own =
            webkit_context_menu_item_new_from_gaction(G_ACTION(action), label.c_str(), g_variant_new_string(link));
        g_object_unref(action);
        webkit_context_menu_remove(menu, item);
        webkit_context_menu_insert(menu, own, static_cast<gint>(position));
        break;
    }
    return FALSE;
}

}  // namespace

void ask_for_downloads_again() {
    g_asking = Asking::every_download;
    g_asked_for.clear();
}

void note_navigation(WebKitNavigationAction* action) {
    if (!webkit_navigation_action_is_user_gesture(action) || !g_last_press_activates) return;
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri) return;
    if (g_asked_for.size() == kMaxAskedFor) g_asked_for.pop_front();
    g_asked_for.emplace_back(uri);
}

void note_answer(WebKitResponsePolicyDecision* decision) {
    // An attachment is what WebKit downloads; any other answer is shown, or refused, and the
    // user's request for it is spent.
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    char* disposition = nullptr;
    bool attachment = headers && soup_message_headers_get_content_disposition(headers, &disposition, nullptr) &&
                      g_ascii_strcasecmp(disposition, "attachment") == 0;
    g_free(disposition);
    if (!attachment) take_asked_for(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision)));
}

void watch_user_presses(WebKitWebView* view) {
    // Before WebKit's own handlers, so the press is known before the page acts on it. A press
    // while a dialog is open goes to that modal dialog, not to the view.
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), nullptr);
    g_signal_connect(view, "touch-event", G_CALLBACK(on_touch), nullptr);
    g_signal_connect(view, "key-press-event", G_CALLBACK(on_key_press), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

void handle_downloads(WebKitWebContext* context) {
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace tessary::shell
