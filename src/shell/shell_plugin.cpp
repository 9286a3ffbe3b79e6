// The shell plug-in: opens a web or mail address in the user's default handler, and hands
// links with target "_blank" to it instead of the web view.

#include "shell/gtk_shell.hpp"

#include <memory>

namespace tessary::shell {

namespace {

// Only addresses a browser or mail program should get; never files or other schemes.
bool openable(std::string_view url) {
    for (std::string_view prefix : {"http://", "https://", "mailto:", "tel:"}) {
        if (url.size() > prefix.size() && url.starts_with(prefix)) return true;
    }
    return false;
}

class ShellPlugin : public Plugin {
public:
    std::string name() const override { return "shell"; }
    std::optional<std::string> setup(Application&, const AppContext&) override { return std::nullopt; }

    std::string page_script() const override {
        return R"js(
(function () {
  'use strict';
  function attach() {
    document.body.addEventListener('click', function (e) {
      var el = e.target;
      while (el && el.nodeType === 1) {
        if (el.tagName === 'A') {
          var href = el.href || '';
          if (href && el.target === '_blank' &&
              ['http://', 'https://', 'mailto:', 'tel:'].some(function (p) { return href.indexOf(p) === 0; })) {
            e.preventDefault();
            window.webkit.messageHandlers.tessary
              .postMessage({ cmd: 'plugin:shell|open', args: { path: href } })
              .catch(function () {});
          }
          return;
        }
        el = el.parentElement;
      }
    });
  }
  if (document.body) attach(); else document.addEventListener('DOMContentLoaded', attach);
})();
)js";
    }

    bool handle(PluginCall& call) override {
        if (call.operation != "open") return false;
        std::string path;
        if (call.args.is_object() && call.args.contains("path") && call.args["path"].is_string()) {
            path = call.args["path"].get<std::string>();
        } else {
            call.responder.reject("invalid args `path` for command `open`: missing or not a string");
            return true;
        }
        // open_in_default_handler itself refuses any other kind of address.
        open_in_default_handler(path, [responder = call.responder](std::optional<std::string> failure) mutable {
            if (failure) {
                responder.reject(*failure);
            } else {
                responder.resolve(nlohmann::json());
            }
        });
        return true;
    }
};

}  // namespace

void open_in_default_handler(const std::string& uri, std::function<void(std::optional<std::string>)> done) {
    if (!openable(uri)) {
        done("only http, https, mailto and tel addresses can be opened");
        return;
    }
    // Finding and starting the handler can wait on D-Bus or a portal: never on the loop.
    auto* held = new std::function<void(std::optional<std::string>)>(std::move(done));
    g_app_info_launch_default_for_uri_async(
        uri.c_str(), nullptr, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(std::optional<std::string>)>> finish(
                static_cast<std::function<void(std::optional<std::string>)>*>(data));
            GError* error = nullptr;
            std::optional<std::string> failure;
            if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
                failure = error ? error->message : "cannot open the address";
                g_clear_error(&error);
            }
            (*finish)(std::move(failure));
        },
        held);
}

std::unique_ptr<Plugin> shell_plugin() { return std::make_unique<ShellPlugin>(); }

}  // namespace tessary::shell
