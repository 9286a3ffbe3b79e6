#pragma once
// Inside the GTK + WebKitGTK backend of the shell. Only src/shell/*.cpp include this.

#include "lib/navigation_rules.hpp"
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tessary::shell {

// The app's own origin (kAppOrigin): the page and its assets are served from this scheme.
inline constexpr const char* kAppScheme = "app";

// True when `uri` is set and belongs to the app's own origin.
bool is_app_origin(const char* uri);

class GtkWebviewWindow : public WebviewWindow {
public:
    explicit GtkWebviewWindow(std::string label) : label_(std::move(label)) {}
    std::string label() const override { return label_; }
    bool unminimize() override;
    bool show() override;
    bool set_focus() override;

    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string webview_label;
    // The address of the latest link the user clicked; should the main frame be asked to
    // leave the app for it, the browser gets it instead.
    std::string clicked_link;

private:
    std::string label_;
};

// Something the page holds by a resource id (a prepared request, a response body).
class Resource {
public:
    virtual ~Resource() = default;
    virtual void close() {}
};

class ResourceTable {
public:
    std::uint32_t add(std::shared_ptr<Resource> r);
    template <class T>
    std::shared_ptr<T> get(std::uint32_t rid) const {
        auto it = items_.find(rid);
        return it == items_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
    }
    bool close(std::uint32_t rid);

private:
    std::map<std::uint32_t, std::shared_ptr<Resource>> items_;
    std::uint32_t next_ = 1;
};

class GtkShell : public Application {
public:
    std::vector<std::pair<std::string, WebviewWindow*>> webview_windows() override;

    GtkWebviewWindow* window(std::string_view label);
    Plugin* plugin(std::string_view name);

    GtkApplication* gtk_app = nullptr;
    AppContext context;
    std::vector<std::unique_ptr<Plugin>> plugins;  // built-in ones first, then the added ones
    CommandHandler command_handler;
    std::string run_key;  // proves that a call comes from the bridge script of our top frame
    std::vector<std::unique_ptr<GtkWebviewWindow>> windows;
    WebKitWebContext* web_context = nullptr;
    bool cache_folder_private = true;  // false: the cache folder could not be made the user's alone
    // While a later start that brought no startup token hands over (see set_focus).
    bool hand_over_without_token = false;
    ResourceTable resources;
};

// The one shell of this process (set while it is built; main thread only).
GtkShell& current_shell();

// The folder of the app's own data: $XDG_DATA_HOME/<identifier>.
std::string app_data_dir(const AppContext& context);

// The folder of the web view's caches: $XDG_CACHE_HOME/<identifier>.
std::string app_cache_dir(const AppContext& context);

// Every download of `context` asks the user where to save it, in the system's save dialog;
// once the user has cancelled one, a download asks only when the user asked for it (their own
// press in a controller's frame of a view of watch_user_presses whose navigation
// note_navigation saw, or that view's context menu), until ask_for_downloads_again. The rule
// itself is DownloadRule's.
void handle_downloads(WebKitWebContext* context);

// The program ends: a save dialog still open is answered as a cancel, and every download still
// being written is cancelled and leaves no file. Returns once WebKit has confirmed the cancels
// (or after a few seconds without).
void end_downloads();

// A new web-interface visit begins: its downloads ask the user again.
void ask_for_downloads_again();

// Every web-interface visit is served from http://127.0.0.1:<port of its proxy>, and the system
// hands ports out again: what one controller's page kept there (cookies, which ignore the port,
// local and session storage, IndexedDB, caches, service workers, HSTS and the rest) would be the
// next controller's page's. So all that the proxy origins (127.0.0.1 and localhost, any port)
// hold is removed, the app's own data aside, one removal after the other in the order in which
// their turns were taken: a proxy's stop that came first never empties the store after the
// answer to a later start, whose frame would lose what it just stored.
//
// A turn is taken on the main thread and used exactly once, there: it runs the removal when
// every earlier turn has been served, then `then`.
using ProxyDataTurn = std::function<void(std::function<void()> then)>;
ProxyDataTurn take_proxy_data_turn();

// Follows the user's presses (where each one lands, by a script in every frame) and context
// menus in `view`, for as long as it lives.
void watch_user_presses(WebKitWebView* view);

// A navigation of a view is about to go.
void note_navigation(WebKitNavigationAction* action);

// Whether an answer for a frame of a controller's page is saved rather than shown.
bool answer_is_download(WebKitResponsePolicyDecision* decision);

// The answer for `uri` is in, and it is a download or not.
void note_answer(const char* uri, bool download);

// Built-in plug-ins: window, event, resources.
std::vector<std::unique_ptr<Plugin>> builtin_plugins();

// Page script of the bridge: gives the top frame's postMessage the run key.
std::string bridge_script(const std::string& run_key);

// Opens an http, https, mailto or tel address in the user's default handler, without
// blocking the loop; `done` gets nothing on success, else the failure's text.
void open_in_default_handler(const std::string& uri, std::function<void(std::optional<std::string>)> done);

// Handles one message of the page ("script-message-with-reply-received").
gboolean on_bridge_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer view);

}  // namespace tessary::shell
