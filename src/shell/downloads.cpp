// Downloads that a page starts (in a controller's page, a link served as an attachment or as
// something the frame cannot show, or a link with a download attribute): the user picks where
// the file goes in the system's save dialog, or cancels. WebKit holds the
// download until a destination is set, so nothing is written before the answer.

#include "lib/download_name.hpp"
#include "lib/download_rule.hpp"
#include "shell/gtk_shell.hpp"

#include <optional>
#include <string>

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
    }
    g_rule.dialog_answered(path != nullptr);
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

void handle_downloads(WebKitWebContext* context) {
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace tessary::shell
