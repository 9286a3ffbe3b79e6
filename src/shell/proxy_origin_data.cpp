// What the pages of the proxy origins kept in the web view's data store, and its removal.

#include "shell/gtk_shell.hpp"

#include <cstring>
#include <deque>
#include <memory>

namespace tessary::shell {

namespace {

// WebKit names a record of an http origin by its host, whatever the port; the app's own scheme
// has no record name at all, so its data is never among what is fetched here.
bool is_proxy_host(const char* name) {
    return name && (std::strcmp(name, "127.0.0.1") == 0 || std::strcmp(name, "localhost") == 0);
}

struct Removal {
    WebKitWebsiteDataManager* manager;
    std::function<void()> then;
};

// The caller hears of the end, whether the store could be read and emptied or not: a page
// waits on it.
void finish(Removal* r) {
    r->then();
    g_object_unref(r->manager);
    delete r;
}

void on_removed(GObject*, GAsyncResult* result, gpointer data) {
    auto* r = static_cast<Removal*>(data);
    webkit_website_data_manager_remove_finish(r->manager, result, nullptr);
    finish(r);
}

void on_fetched(GObject*, GAsyncResult* result, gpointer data) {
    auto* r = static_cast<Removal*>(data);
    GList* all = webkit_website_data_manager_fetch_finish(r->manager, result, nullptr);
    GList* proxy = nullptr;
    for (GList* l = all; l; l = l->next) {
        auto* site = static_cast<WebKitWebsiteData*>(l->data);
        if (is_proxy_host(webkit_website_data_get_name(site))) proxy = g_list_prepend(proxy, site);
    }
    if (proxy) {
        webkit_website_data_manager_remove(r->manager, WEBKIT_WEBSITE_DATA_ALL, proxy, nullptr, on_removed, r);
    } else {
        finish(r);
    }
    g_list_free(proxy);
    g_list_free_full(all, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
}

void remove_now(std::function<void()> then) {
    auto& shell = current_shell();
    if (!shell.web_context) {
        then();
        return;
    }
    WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(shell.web_context);
    auto* removal = new Removal{WEBKIT_WEBSITE_DATA_MANAGER(g_object_ref(manager)), std::move(then)};
    webkit_website_data_manager_fetch(manager, WEBKIT_WEBSITE_DATA_ALL, nullptr, on_fetched, removal);
}

struct Place {
    bool asked = false;
    std::function<void()> then;
};

// The line of places, main thread only; the front one is being served or waits to be asked.
std::deque<std::shared_ptr<Place>> g_line;
bool g_removing = false;

void serve_line() {
    if (g_removing || g_line.empty() || !g_line.front()->asked) return;
    g_removing = true;
    remove_now([] {
        auto served = g_line.front();
        g_line.pop_front();
        g_removing = false;
        served->then();
        serve_line();
    });
}

}  // namespace

ProxyDataTurn take_proxy_data_turn() {
    auto place = std::make_shared<Place>();
    g_line.push_back(place);
    return [place](std::function<void()> then) {
        place->then = std::move(then);
        place->asked = true;
        serve_line();
    };
}

}  // namespace tessary::shell
