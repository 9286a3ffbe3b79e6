// The command bridge: page messages in, answers out. Host commands go to the command handler,
// plug-in operations ("plugin:NAME|OP") to the plug-ins once the access list grants them.

#include "shell/gtk_shell.hpp"

#include "lib/dispatch.hpp"

#include <functional>

namespace tessary::shell {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// An answer crosses to the main loop, whatever thread gave it.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    Answer answer;
};

gboolean deliver_on_main(gpointer data) {
    auto* p = static_cast<PendingReply*>(data);
    if (p->answer.ok) {
        JSCValue* value = jsc_value_new_from_json(p->js, p->answer.text.c_str());
        if (!value) value = jsc_value_new_null(p->js);
        webkit_script_message_reply_return_value(p->reply, value);
        g_object_unref(value);
    } else {
        webkit_script_message_reply_return_error_message(p->reply, p->answer.text.c_str());
    }
    webkit_script_message_reply_unref(p->reply);
    g_object_unref(p->js);
    delete p;
    return G_SOURCE_REMOVE;
}

Responder make_responder(WebKitScriptMessageReply* reply, JSCContext* js) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    struct Held {
        WebKitScriptMessageReply* reply;
        JSCContext* js;
    };
    auto held = std::make_shared<Held>(Held{reply, js});
    return Responder([held](Answer a) {
        auto* p = new PendingReply{held->reply, held->js, std::move(a)};
        // Only the thread that runs the loop may touch WebKit. g_main_context_invoke would run
        // the delivery on a worker whenever it can take the context (so before the loop runs
        // or once it has ended); a queued source always runs on the loop's thread.
        if (g_main_context_is_owner(g_main_context_default())) {
            deliver_on_main(p);
        } else {
            g_idle_add_full(G_PRIORITY_DEFAULT, deliver_on_main, p, nullptr);
        }
    });
}

std::string string_property(JSCValue* object, const char* name) {
    std::string out;
    if (!jsc_value_is_object(object)) return out;
    JSCValue* v = jsc_value_object_get_property(object, name);
    if (jsc_value_is_string(v)) {
        // As bytes: a NUL inside the text is part of it (a name must match as a whole).
        GBytes* bytes = jsc_value_to_string_as_bytes(v);
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        if (data) out.assign(data, size);
        g_bytes_unref(bytes);
    }
    g_object_unref(v);
    return out;
}

Payload read_payload(JSCValue* args) {
    if (jsc_value_is_array_buffer(args)) {
        gsize size = 0;
        auto* data = static_cast<const std::uint8_t*>(jsc_value_array_buffer_get_data(args, &size));
        return RawBytes(data, data + size);
    }
    if (jsc_value_is_typed_array(args)) {
        gsize length = 0;
        auto* data = static_cast<const std::uint8_t*>(jsc_value_typed_array_get_data(args, &length));
        return RawBytes(data, data + jsc_value_typed_array_get_size(args));
    }
    if (jsc_value_is_undefined(args) || jsc_value_is_null(args)) return nlohmann::json();
    char* text = jsc_value_to_json(args, 0);
    if (!text) return nlohmann::json();
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
    if (parsed.is_discarded()) return nlohmann::json();
    return parsed;
}

void handle_plugin_call(GtkShell& shell, GtkWebviewWindow& window, std::string_view cmd, Payload payload,
                        Responder responder) {
    auto rest = cmd.substr(kPluginPrefix.size());
    auto bar = rest.find('|');
    if (bar == std::string_view::npos) {
        responder.reject(command_not_found(cmd));
        return;
    }
    std::string plugin(rest.substr(0, bar));
    std::string operation(rest.substr(bar + 1));
    auto scopes = shell.context.access.decide(plugin, operation, window.label(), window.webview_label, true);
    if (!scopes) {
        responder.reject(plugin + "." + operation + " not allowed on window \"" + window.label() + "\"");
        return;
    }
    Plugin* target = shell.plugin(plugin);
    if (!target) {
        responder.reject("plugin " + plugin + " not found");
        return;
    }
    auto* json = std::get_if<nlohmann::json>(&payload);
    PluginCall call{operation, json ? std::move(*json) : nlohmann::json(), {window.label(), {window.webview_label}},
                    std::move(*scopes), responder};
    if (!target->handle(call)) responder.reject(plugin + "." + operation + " not found");
}

// Runs `work` on the loop's thread: at once when called there, else from a queued source.
void on_main(std::function<void()> work) {
    if (g_main_context_is_owner(g_main_context_default())) {
        work();
        return;
    }
    auto* held = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) {
            auto* w = static_cast<std::function<void()>*>(data);
            (*w)();
            delete w;
            return G_SOURCE_REMOVE;
        },
        held, nullptr);
}

// The page hears the answer of a proxy's start or stop (the port of the next frame, say) only
// once the proxy origins hold nothing of an earlier visit; the removals keep the order in which
// the calls came.
bool is_proxy_command(std::string_view cmd) {
    return cmd == "start_controller_proxy" || cmd == "stop_controller_proxy";
}

Responder after_forgetting_proxy_origin_data(Responder responder) {
    // A responder delivers exactly once, also when its call is dropped: the turn is always used.
    return Responder([responder, turn = take_proxy_data_turn()](Answer answer) {
        on_main([responder, turn, answer = std::move(answer)]() mutable {
            turn([responder, answer = std::move(answer)]() mutable { responder.answer(std::move(answer)); });
        });
    });
}

}  // namespace

std::string bridge_script(const std::string& run_key) {
    // The handler's JS wrapper may be collected and made anew, so the key goes onto the
    // prototype, which lives as long as the frame's global object.
    return R"js(
(function () {
  'use strict';
  var ns = window.webkit && window.webkit.messageHandlers;
  var handler = ns && ns.tessary;
  if (!handler) return;
  var proto = Object.getPrototypeOf(handler);
  var post = proto.postMessage;
  var key = ')js" + run_key + R"js(';
  Object.defineProperty(proto, 'postMessage', {
    value: function postMessage(message) { return post.call(this, { key: key, message: message }); },
    writable: false, configurable: false, enumerable: true
  });
})();
)js";
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto& shell = current_shell();
    auto* window = static_cast<GtkWebviewWindow*>(data);
    JSCContext* js = jsc_value_get_context(value);
    Responder responder = make_responder(reply, js);

    // A call counts only when it carries this run's key (only our top-frame script knows it)
    // and the web view shows the app's own page.
    if (!window->view || !is_app_origin(webkit_web_view_get_uri(window->view)) ||
        string_property(value, "key") != shell.run_key) {
        responder.reject("call refused: it does not come from the app's own page");
        return TRUE;
    }
    JSCValue* message = jsc_value_object_get_property(value, "message");
    std::string cmd = string_property(message, "cmd");
    JSCValue* args = jsc_value_is_object(message) ? jsc_value_object_get_property(message, "args")
                                                  : jsc_value_new_undefined(js);
    Payload payload = read_payload(args);
    g_object_unref(args);
    g_object_unref(message);

    if (std::string_view(cmd).starts_with(kPluginPrefix)) {
        handle_plugin_call(shell, *window, cmd, std::move(payload), responder);
        return TRUE;
    }
    if (is_proxy_command(cmd)) responder = after_forgetting_proxy_origin_data(responder);
    // Every web-interface visit begins with its proxy, whether one can start or not.
    if (cmd == "start_controller_proxy") ask_for_downloads_again();
    CommandCall call{cmd, std::move(payload), {window->label(), {window->webview_label}}, responder};
    if (!shell.command_handler || !shell.command_handler(std::move(call))) {
        responder.reject(command_not_found(cmd));
    }
    return TRUE;
}

}  // namespace tessary::shell
