#pragma once
// The web-view shell as the program sees it: windows, plug-ins, the command bridge, the
// builder and the running app. Interfaces only, with no GTK or WebKit type, so that the core's
// own code (the hand-over callback) can use them; src/shell/ implements them and alone defines
// the functions that make them.

#include "lib/app_context.hpp"
#include "lib/command_call.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tessary::shell {

// A window that holds web views; each operation reports whether it worked.
class WebviewWindow {
public:
    virtual ~WebviewWindow() = default;
    virtual std::string label() const = 0;
    virtual bool unminimize() = 0;
    virtual bool show() = 0;
    virtual bool set_focus() = 0;
};

class Application {
public:
    virtual ~Application() = default;
    // The windows whose web views all carry the window's own label, by label.
    virtual std::vector<std::pair<std::string, WebviewWindow*>> webview_windows() = 0;
};

// One plug-in operation ("plugin:NAME|OP") that the access list has let through.
struct PluginCall {
    std::string operation;
    nlohmann::json args;
    CallingWindow calling_window;
    std::vector<const CommandScope*> scopes;  // the scopes of the grants that allowed it
    Responder responder;
};

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    // Runs once while the application is built, before any window opens. A text is a failure
    // that stops start-up.
    virtual std::optional<std::string> setup(Application& app, const AppContext& context) = 0;
    // Script put into the top frame of every page, after the bridge; may be empty.
    virtual std::string page_script() const { return {}; }
    // Answers `call` (on the main thread); false when the plug-in has no such operation.
    virtual bool handle(PluginCall& call) = 0;
};

using CommandHandler = std::function<bool(CommandCall)>;
using SingleInstanceCallback =
    std::function<void(Application& app, std::vector<std::string> args, std::string cwd)>;

class App {
public:
    virtual ~App() = default;
    // Runs the event loop on the calling thread; the window opens once it is ready. Returns
    // the loop's exit code when the last window has closed.
    virtual int run() = 0;
};

class Builder {
public:
    virtual ~Builder() = default;
    virtual void add_plugin(std::unique_ptr<Plugin> plugin) = 0;
    virtual void set_command_handler(CommandHandler handler) = 0;
    // Creates the event loop on this thread and sets up the built-in plug-ins, then the added
    // ones in the order they were added. A text on failure.
    virtual std::variant<std::unique_ptr<App>, std::string> build(AppContext context) = 0;
};

}  // namespace tessary::shell
