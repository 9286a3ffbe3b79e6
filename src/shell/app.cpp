// The GTK application, the main window with its web view, and the asset scheme.

#include "shell/gtk_shell.hpp"

#include <glib-unix.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <glib/gstdio.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tessary::shell {

namespace {

GtkShell* g_shell = nullptr;

// The key of this run, or nothing when the system gives no random bytes: a guessable key would
// let any frame call the host.
std::optional<std::string> random_key() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
    static const char* hex = "0123456789abcdef";
    std::string key;
    for (unsigned char b : bytes) {
        key += hex[b >> 4];
        key += hex[b & 15];
    }
    return key;
}

// Makes `dir` with its parents and leaves it open to the user alone; the reason when it cannot.
std::optional<std::string> make_private_folder(const std::string& dir) {
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
        const int error = errno;
        return "cannot create " + dir + ": " + g_strerror(error);
    }
    if (g_chmod(dir.c_str(), 0700) != 0) {
        const int error = errno;
        return "cannot make " + dir + " private: " + g_strerror(error);
    }
    return std::nullopt;
}

// Serves the embedded assets under app://localhost/. The entry page carries the policy.
void on_app_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    auto& shell = current_shell();
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<std::string> body;
    if (is_app_origin(uri) && path) body = shell.context.assets.get(*path ? path : "/");
    if (!body) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not an asset of this program",
                                    path ? path : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    std::string asset_path = (!path || !*path || std::strcmp(path, "/") == 0) ? "/index.html" : path;
    std::string_view mime = asset_mime_type(asset_path);

    auto* held = new std::string(std::move(*body));
    GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, held);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    std::string content_type(mime);
    if (mime.starts_with("text/") || mime == "application/json") content_type += "; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (mime == "text/html") {
        auto csp = shell.context.security.csp;
        for (const auto& hash : shell.context.assets.csp_hashes()) {
            auto& s = csp["script-src"];
            if (!s.empty()) s += ' ';
            s.append("'").append(hash).append("'");
        }
        soup_message_headers_append(headers, "Content-Security-Policy", csp_header_value(csp).c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// No page opens windows of its own; links with target "_blank" go through the shell plug-in.
GtkWidget* on_create_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// WebKit names the frame of a navigation only once its answer is in; so the request stage
// keeps to the schemes some frame may load, and the answer stage decides by frame: the main
// frame shows the app's origin alone, and no other frame ever shows the app's scheme.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* window = static_cast<GtkWebviewWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!uri || !may_navigate(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
            webkit_navigation_action_is_user_gesture(action)) {
            window->clicked_link = uri;
        }
        note_navigation(action);
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        bool main_frame = webkit_response_policy_decision_is_main_frame_main_resource(response);
        // The click is spent once its answer is in, wherever it went.
        bool clicked = uri && window->clicked_link == uri;
        if (clicked) window->clicked_link.clear();
        if (uri && may_show(uri, main_frame)) {
            // A frame of a controller's page saves what it cannot show; the app's page is only shown.
            bool download = !main_frame && answer_is_download(response);
            note_answer(uri, download);
            if (download) {
                webkit_policy_decision_download(decision);
            } else {
                webkit_policy_decision_use(decision);
            }
            return TRUE;
        }
        note_answer(uri, false);
        webkit_policy_decision_ignore(decision);
        if (clicked && main_frame && opens_in_browser(uri)) {
            open_in_default_handler(uri, [](std::optional<std::string>) {});
        }
        return TRUE;
    }
    return FALSE;
}

// Some navigations (about:blank, say) commit without an answer to decide on. Should the main
// frame ever commit away from the app, the app's page comes back, so the bridge is never lost.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    if (!is_app_origin(webkit_web_view_get_uri(view))) {
        webkit_web_view_load_uri(view, (std::string(kAppOrigin) + "/").c_str());
    }
}

#ifdef TESSARY_AUTOMATION
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer) {
    auto* w = current_shell().window("main");
    return w ? w->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "tessary");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), nullptr);
}
#endif

WebKitWebContext* make_web_context(GtkShell& shell) {
    std::string data_dir = app_data_dir(shell.context);
    std::string cache_dir = app_cache_dir(shell.context);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
    g_object_unref(data);
    // Controller pages (configuration included) come through a proxy on a new port at every
    // visit, so a disk cache of them is never reused and only leaves their answers behind;
    // the app's own assets are served from memory. With this model WebKit keeps no disk cache,
    // which is also what lets the app run on when its cache folder cannot be made private.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    handle_downloads(context);
    webkit_web_context_register_uri_scheme(context, kAppScheme, on_app_scheme_request, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          kAppScheme);
#ifdef TESSARY_AUTOMATION
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
#endif
    return context;
}

void open_window(GtkShell& shell, const WindowConfig& config) {
    auto holder = std::make_unique<GtkWebviewWindow>(config.label);
    auto* w = holder.get();
    w->webview_label = config.label;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::tessary", G_CALLBACK(on_bridge_message), w);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "tessary", nullptr);
    // Only the top frame of the app's own page gets the run key; other frames cannot call.
    static const char* const own_origin[] = {"app://localhost/*", nullptr};
    std::string scripts = bridge_script(shell.run_key);
    for (const auto& p : shell.plugins) scripts += p->page_script();
    WebKitUserScript* script =
        webkit_user_script_new(scripts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_origin, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    gboolean automation = FALSE;
#ifdef TESSARY_AUTOMATION
    automation = TRUE;
#endif
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web_context,
                                           "user-content-manager", content, "is-controlled-by-automation",
                                           automation, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, automation);
    g_signal_connect(w->view, "create", G_CALLBACK(on_create_web_view), nullptr);
    // A request to close the page (automation, or the page itself) closes its window.
    g_signal_connect(w->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                         auto* win = static_cast<GtkWebviewWindow*>(data);
                         if (win->window) gtk_window_close(win->window);
                     }),
                     w);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    watch_user_presses(w->view);

    w->window = GTK_WINDOW(gtk_application_window_new(shell.gtk_app));
    gtk_window_set_title(w->window, config.title.c_str());
    gtk_window_set_default_size(w->window, static_cast<gint>(config.width), static_cast<gint>(config.height));
    GdkGeometry hints{};
    hints.min_width = static_cast<gint>(config.min_width);
    hints.min_height = static_cast<gint>(config.min_height);
    gtk_window_set_geometry_hints(w->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(w->window, config.resizable);
    if (shell.context.icon) {
        const auto& icon = *shell.context.icon;
        GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8,
                                                      static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                      static_cast<int>(icon.width * 4));
        gtk_window_set_icon(w->window, pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(pixels);
    }
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* win = static_cast<GtkWebviewWindow*>(data);
                         win->window = nullptr;
                         win->view = nullptr;
                     }),
                     w);
    shell.windows.push_back(std::move(holder));

    webkit_web_view_load_uri(w->view, (std::string(kAppOrigin) + "/").c_str());
    if (config.visible) gtk_widget_show_all(GTK_WIDGET(w->window));
    if (config.focus) gtk_window_present(w->window);
}

void on_activate(GApplication*, gpointer) {
    auto& shell = current_shell();
    if (!shell.windows.empty()) return;
    shell.web_context = make_web_context(shell);
    for (const auto& config : shell.context.windows) {
        if (config.create) open_window(shell, config);
    }
    // A run that ended during a visit (the window closed on a controller's page) stopped no
    // proxy: what that page kept goes now, before any visit of this run.
    take_proxy_data_turn()([] {});
    // What a build that kept a disk cache left there goes (the data store exists only once a
    // view does); a folder that is not the user's own is left as it is.
    if (!shell.cache_folder_private) return;
    webkit_website_data_manager_clear(
        webkit_web_context_get_website_data_manager(shell.web_context), WEBKIT_WEBSITE_DATA_DISK_CACHE, 0,
        nullptr,
        +[](GObject* manager, GAsyncResult* result, gpointer) {
            webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, nullptr);
        },
        nullptr);
}

// Pops down every open menu (WebKit's context menu, say): each holds a grab, under which GTK
// would drop a request to close the window.
void close_menus() {
    // Bounded: a submenu's grab gives way to its parent menu's.
    for (int i = 0; i < 16; ++i) {
        GtkWidget* grab = gtk_grab_get_current();
        if (!grab || !GTK_IS_MENU_SHELL(grab)) return;
        gtk_menu_shell_deactivate(GTK_MENU_SHELL(grab));
        if (gtk_grab_get_current() == grab) gtk_grab_remove(grab);
    }
}

// SIGTERM and SIGINT end the program whatever is open: menus go, a pending save dialog is
// answered as a cancel, downloads still running leave nothing, and the windows go, so the
// loop ends in order and the process with 0.
gboolean on_stop_signal(gpointer) {
    static bool ending = false;
    if (ending) return G_SOURCE_CONTINUE;
    ending = true;
    close_menus();
    end_downloads();
    auto& shell = current_shell();
    for (auto& w : shell.windows) {
        if (w->window) gtk_widget_destroy(GTK_WIDGET(w->window));
    }
    // Also when the signal comes before the window has opened.
    g_application_quit(G_APPLICATION(shell.gtk_app));
    return G_SOURCE_CONTINUE;
}

class GtkApp : public App {
public:
    int run() override {
        auto& shell = current_shell();
        g_signal_connect(shell.gtk_app, "activate", G_CALLBACK(on_activate), nullptr);
        g_unix_signal_add(SIGTERM, on_stop_signal, nullptr);
        g_unix_signal_add(SIGINT, on_stop_signal, nullptr);
        int code = g_application_run(G_APPLICATION(shell.gtk_app), 0, nullptr);
        // The user closed the window: what is still being downloaded ends with it.
        end_downloads();
        return code;
    }
};

class GtkBuilder : public Builder {
public:
    void add_plugin(std::unique_ptr<Plugin> plugin) override { added_.push_back(std::move(plugin)); }
    void set_command_handler(CommandHandler handler) override { handler_ = std::move(handler); }

    std::variant<std::unique_ptr<App>, std::string> build(AppContext context) override {
        g_shell = new GtkShell();  // lives until the process ends
        auto& shell = *g_shell;
        shell.context = std::move(context);
        shell.command_handler = std::move(handler_);
        auto key = random_key();
        if (!key) {
            char reason[256] = "no reason given";
            if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
            return std::string("no random bytes for the run key: ") + reason;
        }
        shell.run_key = std::move(*key);

        g_set_prgname(shell.context.package.package_name.c_str());
        g_set_application_name(shell.context.package.product_name.c_str());
        // Without a display GTK would end the process with its own warning; this way the
        // start ends with our run-failure message instead.
        if (!gtk_init_check(nullptr, nullptr)) return std::string("cannot open the display");
        // Our own guard keeps to one copy; GApplication's needs a session bus and is not used.
        shell.gtk_app = gtk_application_new(shell.context.package.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
        GError* error = nullptr;
        if (!g_application_register(G_APPLICATION(shell.gtk_app), nullptr, &error)) {
            std::string text = error ? error->message : "the event loop could not be created";
            g_clear_error(&error);
            return text;
        }
        shell.plugins = builtin_plugins();
        for (auto& p : added_) shell.plugins.push_back(std::move(p));
        for (auto& p : shell.plugins) {
            if (auto failure = p->setup(shell, shell.context)) {
                return "plug-in " + p->name() + " failed to set up: " + *failure;
            }
        }
        // WebKit would make its folders readable by others; they are made here first, for the
        // user alone, and one left open by an earlier build or by hand is closed. The data
        // folder holds the stored systems and logins: without it private there is no start.
        // Without a private cache folder the app goes on, and WebKit keeps no disk cache there.
        if (auto failure = make_private_folder(app_data_dir(shell.context))) return *failure;
        if (auto failure = make_private_folder(app_cache_dir(shell.context))) {
            std::fprintf(stderr, "tessary: %s; going on without a disk cache\n", failure->c_str());
            shell.cache_folder_private = false;
        }
        return std::unique_ptr<App>(new GtkApp());
    }

private:
    std::vector<std::unique_ptr<Plugin>> added_;
    CommandHandler handler_;
};

}  // namespace

bool is_app_origin(const char* uri) { return uri && tessary::is_app_origin(std::string_view(uri)); }

GtkShell& current_shell() { return *g_shell; }

std::string app_data_dir(const AppContext& context) {
    char* dir = g_build_filename(g_get_user_data_dir(), context.package.identifier.c_str(), nullptr);
    std::string out = dir;
    g_free(dir);
    return out;
}

std::string app_cache_dir(const AppContext& context) {
    char* dir = g_build_filename(g_get_user_cache_dir(), context.package.identifier.c_str(), nullptr);
    std::string out = dir;
    g_free(dir);
    return out;
}

bool GtkWebviewWindow::unminimize() {
    if (!window) return false;
    gtk_window_deiconify(window);
    return true;
}

bool GtkWebviewWindow::show() {
    if (!window) return false;
    gtk_widget_show(GTK_WIDGET(window));
    return true;
}

bool GtkWebviewWindow::set_focus() {
    if (!window) return false;
    guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
    // GTK would present with the time of the user's latest input in this window, older than
    // their going to another program, and the focus would stay there. A later start without a
    // token was the user's own act just now: the server's time says so.
    GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(window));
    if (current_shell().hand_over_without_token && shown && GDK_IS_X11_WINDOW(shown)) {
        time = gdk_x11_get_server_time(shown);
    }
#endif
    gtk_window_present_with_time(window, time);
    return true;
}

std::vector<std::pair<std::string, WebviewWindow*>> GtkShell::webview_windows() {
    std::vector<std::pair<std::string, WebviewWindow*>> out;
    for (auto& w : windows) {
        if (w->window && w->webview_label == w->label()) out.emplace_back(w->label(), w.get());
    }
    return out;
}

GtkWebviewWindow* GtkShell::window(std::string_view label) {
    for (auto& w : windows) {
        if (w->window && w->label() == label) return w.get();
    }
    return nullptr;
}

Plugin* GtkShell::plugin(std::string_view name) {
    for (auto& p : plugins) {
        if (p->name() == name) return p.get();
    }
    return nullptr;
}

std::uint32_t ResourceTable::add(std::shared_ptr<Resource> r) {
    auto rid = next_++;
    items_.emplace(rid, std::move(r));
    return rid;
}

bool ResourceTable::close(std::uint32_t rid) {
    auto it = items_.find(rid);
    if (it == items_.end()) return false;
    auto r = std::move(it->second);
    items_.erase(it);
    r->close();
    return true;
}

std::unique_ptr<Builder> make_builder() { return std::make_unique<GtkBuilder>(); }

void end_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

}  // namespace tessary::shell
