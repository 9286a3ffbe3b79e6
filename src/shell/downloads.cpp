// Downloads that a page starts (a link served as an attachment, in a controller's page): the
// user picks where the file goes in the system's save dialog, or cancels. WebKit holds the
// download until a destination is set, so nothing is written before the answer. What is
// saved is written under a temporary name beside the chosen one and takes that name only once
// it is complete: a download cut off leaves nothing that passes for the whole file.

#include "lib/download_name.hpp"
#include "shell/gtk_shell.hpp"

#include <glib/gstdio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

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

// A download being written under its temporary name (`part`), until WebKit reports its end.
struct Saving {
    WebKitDownload* download;  // a reference of our own
    std::string part;
    std::string chosen;
    bool created = false;  // WebKit made `part`: ours to move or remove
    bool failed = false;
};

// The downloads being written; each leaves at its "finished", which WebKit sends also after
// "failed" and after a cancel.
std::vector<std::unique_ptr<Saving>> g_saving;

// While end_downloads waits for the cancelled downloads to end.
GMainLoop* g_ending = nullptr;
// How long the end waits for WebKit to confirm the cancels, before it removes what it knows of.
constexpr guint kEndWaitMs = 5000;

// Six letters and digits that tell two downloads to one name apart.
std::string partial_tag() {
    static const char* chars = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string tag;
    for (int i = 0; i < 6; ++i) tag += chars[g_random_int_range(0, 36)];
    return tag;
}

// Whether WebKit got every byte the answer announced. A connection that ends early may be
// reported as finished; the length tells, unless an encoding makes the two differ.
bool complete(WebKitDownload* download) {
    WebKitURIResponse* response = webkit_download_get_response(download);
    if (!response) return true;
    const guint64 announced = webkit_uri_response_get_content_length(response);
    if (announced == 0) return true;
    if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
        const char* encoding = soup_message_headers_get_one(headers, "Content-Encoding");
        if (encoding && g_ascii_strcasecmp(encoding, "identity") != 0) return true;
    }
    return webkit_download_get_received_data_length(download) >= announced;
}

void remove_part(const Saving& s) {
    if (s.created && g_unlink(s.part.c_str()) != 0 && errno != ENOENT) {
        std::fprintf(stderr, "tessary: cannot remove %s: %s\n", s.part.c_str(), g_strerror(errno));
    }
}

void on_download_created(WebKitDownload*, const gchar*, gpointer data) { static_cast<Saving*>(data)->created = true; }

void on_download_failed(WebKitDownload*, GError*, gpointer data) { static_cast<Saving*>(data)->failed = true; }

void on_download_finished(WebKitDownload* download, gpointer data) {
    auto* s = static_cast<Saving*>(data);
    if (!s->failed && complete(download)) {
        // The dialog has asked before replacing a file of that name.
        if (g_rename(s->part.c_str(), s->chosen.c_str()) != 0) {
            std::fprintf(stderr, "tessary: cannot save %s: %s\n", s->chosen.c_str(), g_strerror(errno));
            remove_part(*s);
        }
    } else {
        remove_part(*s);
    }
    g_signal_handlers_disconnect_by_data(download, s);
    std::erase_if(g_saving, [&](const auto& p) { return p.get() == s; });
    g_object_unref(download);
    if (g_ending && g_saving.empty()) g_main_loop_quit(g_ending);
}

// Writes `download` beside `path` and moves it there once it is complete.
void save_to(WebKitDownload* download, const char* path) {
    char* folder = g_path_get_dirname(path);
    char* name = g_path_get_basename(path);
    const std::string part_name = partial_download_name(name, partial_tag());
    char* part = g_build_filename(folder, part_name.c_str(), nullptr);
    auto* s = g_saving.emplace_back(new Saving{WEBKIT_DOWNLOAD(g_object_ref(download)), part, path}).get();
    g_free(part);
    g_free(name);
    g_free(folder);
    g_signal_connect(download, "created-destination", G_CALLBACK(on_download_created), s);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), s);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), s);
    // A file that is there already is never ours to write over: the download fails instead.
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, s->part.c_str());
}

void on_save_answer(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* download = static_cast<WebKitDownload*>(data);
    char* path = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)) : nullptr;
    if (path) {
        save_to(download, path);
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

void end_downloads() {
    if (g_ending) return;  // a signal while the end waits already
    if (GtkFileChooserNative* dialog = g_open_dialog) {
        // Answered as a cancel, like the user's (whose handler lets the dialog go).
        g_object_ref(dialog);
        gtk_native_dialog_hide(GTK_NATIVE_DIALOG(dialog));
        if (g_open_dialog == dialog) g_signal_emit_by_name(dialog, "response", GTK_RESPONSE_CANCEL);
        g_object_unref(dialog);
    }
    if (g_saving.empty()) return;
    // A cancel may end its download at once, which takes it out of the list.
    std::vector<WebKitDownload*> running;
    for (const auto& s : g_saving) running.push_back(WEBKIT_DOWNLOAD(g_object_ref(s->download)));
    for (auto* download : running) {
        webkit_download_cancel(download);
        g_object_unref(download);
    }
    if (g_saving.empty()) return;
    // WebKit confirms each cancel with the download's end, once its network process has let go
    // of the file; the wait is bounded all the same.
    struct Wait {
        GMainLoop* loop;
        bool timed_out;
    } wait{g_main_loop_new(nullptr, FALSE), false};
    g_ending = wait.loop;
    guint timer = g_timeout_add(kEndWaitMs, +[](gpointer data) -> gboolean {
        auto* w = static_cast<Wait*>(data);
        w->timed_out = true;
        g_main_loop_quit(w->loop);
        return G_SOURCE_REMOVE;
    }, &wait);
    g_main_loop_run(wait.loop);
    if (!wait.timed_out) g_source_remove(timer);
    g_ending = nullptr;
    g_main_loop_unref(wait.loop);
    for (const auto& s : g_saving) remove_part(*s);
}

void handle_downloads(WebKitWebContext* context) {
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace tessary::shell
