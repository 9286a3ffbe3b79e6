// Downloads that a page starts (in a controller's page, a link served as an attachment or as
// something the frame cannot show, or a link with a download attribute): the user picks where
// the file goes in the system's save dialog, or cancels. WebKit holds the download until a
// destination is set, so nothing is written before the answer. What is saved is written under
// a temporary name beside the chosen one and takes that name only once it is complete: a
// download cut off leaves nothing that passes for the whole file.

#include "lib/download_name.hpp"
#include "lib/download_rule.hpp"
#include "shell/gtk_shell.hpp"

#include <glib/gstdio.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessary::shell {

namespace {

// The rule of which download asks; this file feeds it the facts (see download_rule.hpp).
DownloadRule g_rule;

// Set on a download the user asked for.
constexpr const char* kAskedFor = "tessary-asked-for";

// While the context menu's item starts its download (WebKit may say it began before the call returns).
bool g_menu_download = false;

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

// The save dialog that is open, if any (the rule lets only one be): the end answers it.
GtkFileChooserNative* g_open_dialog = nullptr;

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
    }
    g_rule.dialog_answered(path != nullptr);
    g_open_dialog = nullptr;
    g_object_unref(dialog);
    g_object_unref(download);
}

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer) {
    bool asked_for = g_object_get_data(G_OBJECT(download), kAskedFor) != nullptr;
    if (g_rule.destination(asked_for) == DownloadRule::Decision::cancel) {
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
    g_rule.dialog_opened();
    g_open_dialog = dialog;
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return TRUE;  // the answer comes later; WebKit waits for it
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    if (g_rule.download_started(uri ? uri : "", g_menu_download)) {
        g_object_set_data(G_OBJECT(download), kAskedFor, GINT_TO_POINTER(1));
    }
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

// Whatever goes down in a view ends the allowance of the press before, at once: the frame's
// report of where it landed comes later, or not at all (a frame without the press script).
// Releases are no presses; a key or button that went down in a dialog shows only its release.
gboolean on_press_began(GtkWidget*, GdkEvent* event, gpointer) {
    if (event->type == GDK_TOUCH_UPDATE || event->type == GDK_TOUCH_END || event->type == GDK_TOUCH_CANCEL) {
        return FALSE;
    }
    // WebKit hands an event the page left unhandled back to GTK, which emits it again: the same
    // press, long after the page acted on it, not a new one.
    static GdkEventType last_type = GDK_NOTHING;
    static guint32 last_time = 0;
    static guint last_code = 0;
    guint code = event->type == GDK_KEY_PRESS ? event->key.hardware_keycode : 0;
    guint32 time = gdk_event_get_time(event);
    if (event->type == last_type && time == last_time && code == last_code && time != GDK_CURRENT_TIME) {
        return FALSE;
    }
    last_type = event->type;
    last_time = time;
    last_code = code;
    g_rule.press_began();
    return FALSE;
}

// Reports, from every frame, where each of the user's presses lands. It runs in a script world
// of its own, which the page's scripts cannot reach, and counts only trusted events, which a
// page cannot make; it listens on the window in the capture phase, before any listener of the
// page, so it reports the press before the page can act on it, in the web process's order, in
// which the navigations the page starts come after it.
constexpr const char* kPressWorld = "tessary-presses";
constexpr const char* kPressHandler = "tessaryPress";
constexpr const char* kPressScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessaryPress;
  if (!handler) return;
  const notText = new Set(['button', 'submit', 'reset', 'checkbox', 'radio', 'image', 'file', 'color', 'range',
                           'hidden']);
  const takesText = (el) => el instanceof Element && (el.isContentEditable || el instanceof HTMLTextAreaElement ||
                                                      (el instanceof HTMLInputElement && !notText.has(el.type)));
  const send = (activates, text) => handler.postMessage({frame: String(location.href), activates, text});
  // Whether typing now goes into editable content, whatever element holds it: a field in a
  // closed shadow tree shows the page's events only its host.
  const typingEdits = () => { try { return document.queryCommandEnabled('insertText'); } catch (_) { return false; } };
  const pointers = 'onpointerdown' in window ? ['pointerdown', 'pointerup'] : ['mousedown', 'mouseup'];
  addEventListener(pointers[0], (e) => {
    if (e.isTrusted) send(e.button === 0 && e.isPrimary !== false, takesText(e.target));
  }, true);
  // A press that put the focus into a field is one in a text field, before its click is handled.
  addEventListener(pointers[1], (e) => {
    if (e.isTrusted && e.button === 0 && typingEdits()) send(false, true);
  }, true);
  addEventListener('keydown', (e) => {
    if (!e.isTrusted || e.repeat) return;
    send(e.key === 'Enter' || e.key === ' ', takesText(e.target) || typingEdits());
  }, true);
})();)JS";

std::optional<bool> boolean_property(JSCValue* object, const char* name) {
    JSCValue* v = jsc_value_object_get_property(object, name);
    std::optional<bool> out;
    if (jsc_value_is_boolean(v)) out = jsc_value_to_boolean(v) != FALSE;
    g_object_unref(v);
    return out;
}

// The press script's report: {frame: address, activates: bool, text: bool}; anything else is
// no report.
std::optional<Press> read_press(JSCValue* value) {
    if (!jsc_value_is_object(value)) return std::nullopt;
    JSCValue* frame = jsc_value_object_get_property(value, "frame");
    std::optional<std::string> address;
    if (jsc_value_is_string(frame)) {
        char* text = jsc_value_to_string(frame);
        address = text;
        g_free(text);
    }
    g_object_unref(frame);
    auto activates = boolean_property(value, "activates");
    auto text = boolean_property(value, "text");
    if (!address || !activates || !text) return std::nullopt;
    // The app's own page never frames itself: only its top frame has its origin.
    return Press{.in_controller_frame = !tessary::is_app_origin(*address),
                 .in_text_field = *text,
                 .activates = *activates};
}

void on_press_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (auto press = read_press(value)) g_rule.press(*press);
}

// The context menu's "Download Linked File" starts its download with no navigation to mark as
// the user's; its item is replaced by one that starts the same download and marks it so.
void on_download_link_chosen(GSimpleAction*, GVariant* target, gpointer view) {
    g_menu_download = true;
    WebKitDownload* download =
        webkit_web_view_download_uri(WEBKIT_WEB_VIEW(view), g_variant_get_string(target, nullptr));
    g_menu_download = false;
    g_object_set_data(G_OBJECT(download), kAskedFor, GINT_TO_POINTER(1));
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

void ask_for_downloads_again() { g_rule.new_visit(); }

void note_navigation(WebKitNavigationAction* action) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    g_rule.navigation(uri ? uri : "", webkit_navigation_action_is_user_gesture(action) != FALSE,
                      webkit_navigation_action_is_redirect(action) != FALSE);
}

bool answer_is_download(WebKitResponsePolicyDecision* decision) {
    // As a browser does: an attachment, or what the frame cannot show (a type without a
    // viewer, whatever its disposition says), is saved.
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    char* disposition = nullptr;
    bool attachment = headers && soup_message_headers_get_content_disposition(headers, &disposition, nullptr) &&
                      g_ascii_strcasecmp(disposition, "attachment") == 0;
    g_free(disposition);
    return attachment || !webkit_response_policy_decision_is_mime_type_supported(decision);
}

void note_answer(const char* uri, bool download) { g_rule.answer(uri ? uri : "", download); }

void watch_user_presses(WebKitWebView* view) {
    // A press while a dialog is open goes to that modal dialog, not to the view.
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_press_began), nullptr);
    g_signal_connect(view, "touch-event", G_CALLBACK(on_press_began), nullptr);
    g_signal_connect(view, "key-press-event", G_CALLBACK(on_press_began), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);

    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(content, (std::string("script-message-received::") + kPressHandler).c_str(),
                     G_CALLBACK(on_press_report), nullptr);
    webkit_user_content_manager_register_script_message_handler_in_world(content, kPressHandler, kPressWorld);
    WebKitUserScript* script =
        webkit_user_script_new_for_world(kPressScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kPressWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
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
