// The shell's built-in plug-ins that the page uses: window title, event listeners, resources.

#include "shell/gtk_shell.hpp"

namespace tessary::shell {

namespace {

// Serves the built-in plug-in operations the page calls: setting a window's title, handing out
// listener ids and closing resources. Each handle returns false for an operation it does not know,
// so the caller reports it as not found. For a known operation it always answers through the
// responder, rejecting bad arguments, and returns true. rid_of and text_of read one field of the
// JSON args and give nothing when the args are no object or the field has the wrong type.
// builtin_plugins builds one instance of each.
std::optional<std::uint32_t> rid_of(const nlohmann::json& args) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find("rid");
    if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
    auto v = it->get<std::uint64_t>();
    // Only unsigned integers that fit 32 bits count: 4294967296, -1 or 1.5 all give nothing, which
    // the resources plug-in reports as "resource id ? is invalid".
    if (v > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

std::optional<std::string> text_of(const nlohmann::json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

class WindowPlugin : public Plugin {
public:
    std::string name() const override { return "window"; }
    std::optional<std::string> setup(Application&, const AppContext&) override { return std::nullopt; }
    bool handle(PluginCall& call) override {
        if (call.operation != "set_title") return false;
        // Without a label, the title of the window that made the call is set.
        auto label = text_of(call.args, "label").value_or(call.calling_window.label);
        auto value = text_of(call.args, "value");
        if (!value) {
            call.responder.reject("invalid args `value` for command `set_title`: missing or not a string");
            return true;
        }
        auto* w = current_shell().window(label);
        if (!w) {
            call.responder.reject("window not found");
            return true;
        }
        gtk_window_set_title(w->window, value->c_str());
        call.responder.resolve(nlohmann::json());
        return true;
    }
};

// The host never sends events on its own, so a listener only needs its id.
class EventPlugin : public Plugin {
public:
    std::string name() const override { return "event"; }
    std::optional<std::string> setup(Application&, const AppContext&) override { return std::nullopt; }
    bool handle(PluginCall& call) override {
        if (call.operation == "listen") {
            if (!text_of(call.args, "event")) {
                call.responder.reject("invalid args `event` for command `listen`: missing or not a string");
                return true;
            }
            // One counter per plug-in instance, so ids start at 1 and never repeat across windows;
            // unlisten keeps nothing, so it accepts any id.
            call.responder.resolve(nlohmann::json(next_id_++));
            return true;
        }
        if (call.operation == "unlisten") {
            call.responder.resolve(nlohmann::json());
            return true;
        }
        return false;
    }

private:
    std::uint64_t next_id_ = 1;
};

class ResourcesPlugin : public Plugin {
public:
    std::string name() const override { return "resources"; }
    std::optional<std::string> setup(Application&, const AppContext&) override { return std::nullopt; }
    bool handle(PluginCall& call) override {
        if (call.operation != "close") return false;
        auto rid = rid_of(call.args);
        // A missing rid and a close that fails get the same rejection; only the text shows which
        // one it was.
        if (!rid || !current_shell().resources.close(*rid)) {
            call.responder.reject("resource id " + (rid ? std::to_string(*rid) : std::string("?")) + " is invalid");
            return true;
        }
        call.responder.resolve(nlohmann::json());
        return true;
    }
};

}  // namespace

std::vector<std::unique_ptr<Plugin>> builtin_plugins() {
    std::vector<std::unique_ptr<Plugin>> out;
    out.push_back(std::make_unique<WindowPlugin>());
    out.push_back(std::make_unique<EventPlugin>());
    out.push_back(std::make_unique<ResourcesPlugin>());
    return out;
}

}  // namespace tessary::shell
