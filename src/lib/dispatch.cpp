/*
 * Holds the fixed table of host commands and routes each page call to its entry by exact name.
 * Each entry with a body runs as a detached coroutine. It reads its arguments through an
 * ArgReader, awaits its handler and yields JSON text, and run_command_task delivers that text
 * through the call's Responder. An argument error or any other std::exception becomes a rejection.
 * The one entry without a body is answered synchronously in dispatch_with, from the calling
 * window's web views.
 */
#include "lib/dispatch.hpp"

#include "commands/app_info.hpp"
#include "commands/http_native.hpp"
#include "commands/proxy.hpp"
#include "commands/network_interfaces.hpp"
#include "commands/subnet_scan.hpp"

#include <array>
#include <exception>
#include <memory>

namespace tessary {

namespace {

// Plain and ordered JSON results both go through to_json_text, so invalid UTF-8 in a handler's
// result is replaced instead of thrown.
template <class Json>
std::string answer(const Json& value) {
    return to_json_text(value);
}

// Each entry reads its arguments in table order, then runs its handler. Adding a command is
// one entry here once its handler exists.
constexpr std::array kHostCommands{
    CommandEntry{"get_network_interfaces",
                 [](ArgReader) -> awaitable<std::string> { co_return answer(co_await get_network_interfaces()); }},
    CommandEntry{"get_wifi_ssid", [](ArgReader) -> awaitable<std::string> { co_return answer(co_await get_wifi_ssid()); }},
    CommandEntry{"get_wifi_ip", [](ArgReader) -> awaitable<std::string> { co_return answer(co_await get_wifi_ip()); }},
    CommandEntry{"http_native",
                 [](ArgReader a) -> awaitable<std::string> {
                     // Arguments are read in this order, so when several are bad, the first one
                     // read (ip, then path, then method and so on) ends the call; an absent origin
                     // counts as false.
                     HttpNativeArgs args;
                     args.ip = a.text("ip");
                     args.path = a.text("path");
                     args.method = a.text("method");
                     args.body_json = a.optional_text("bodyJson");
                     args.token = a.optional_text("token");
                     args.origin = a.optional_bool("origin").value_or(false);
                     args.timeout_secs = a.optional_u64("timeoutSecs");
                     args.https_port = a.optional_u16("httpsPort");
                     args.pin = a.optional_text("pin");
                     co_return answer(co_await http_native(std::move(args)));
                 }},
    CommandEntry{"fetch_app_info_native",
                 [](ArgReader a) -> awaitable<std::string> {
                     auto ip = a.text("ip");
                     co_return answer(co_await fetch_app_info_native(std::move(ip)));
                 }},
    CommandEntry{"scan_http_native",
                 [](ArgReader a) -> awaitable<std::string> {
                     auto subnet = a.text("subnet");
                     co_return answer(co_await scan_http_native(std::move(subnet)));
                 }},
    CommandEntry{"scan_subnet",
                 [](ArgReader a) -> awaitable<std::string> {
                     auto subnet = a.text("subnet");
                     // Each is read at its own width (u8, u16, u64) before scan_subnet is called,
                     // so a bad one ends the call before any scan begins.
                     auto start_host = a.u8("startHost");
                     auto end_host = a.u8("endHost");
                     auto port = a.u16("port");
                     auto timeout_ms = a.u64("timeoutMs");
                     co_return answer(co_await scan_subnet(std::move(subnet), start_host, end_host, port, timeout_ms));
                 }},
    CommandEntry{"start_controller_proxy",
                 [](ArgReader a) -> awaitable<std::string> {
                     auto ip = a.text("ip");
                     auto https_port = a.optional_u16("httpsPort");
                     auto pin = a.optional_text("pin");
                     // A braced initializer evaluates its elements left to right, so these four
                     // texts are read in the order shown.
                     UnreachableNotice notice{a.optional_text("language"), a.optional_text("unreachableText"),
                                              a.optional_text("certChangedTitle"), a.optional_text("certChangedText")};
                     co_return answer(
                         co_await start_controller_proxy(std::move(ip), https_port, std::move(pin), std::move(notice)));
                 }},
    CommandEntry{"stop_controller_proxy",
                 [](ArgReader a) -> awaitable<std::string> {
                     auto port = a.u16("port");
                     co_return answer(co_await stop_controller_proxy(port));
                 }},
    CommandEntry{"android_move_to_back", nullptr},
};

awaitable<void> run_command_task(CommandBody body, CommandCall call) {
    // The payload moves into shared ownership inside the ArgReader, which the body takes by value.
    ArgReader args(call.name, std::make_shared<const Payload>(std::move(call.arguments)));
    std::string answer;
    try {
        // Only InvalidArgs and other std::exception types are caught here; any other exception
        // propagates out of the task.
        answer = co_await body(std::move(args));
    } catch (const InvalidArgs& bad) {
        call.responder.reject(bad.what());
        co_return;
    } catch (const std::exception& e) {
        // Handlers answer their failures as values; this only keeps the page from waiting forever.
        call.responder.reject(e.what());
        co_return;
    }
    // The answer is already JSON text, so it goes out as is without being serialized again.
    call.responder.resolve_json_text(std::move(answer));
}

}  // namespace

// The span views a static array, so it stays valid for the whole run.
std::span<const CommandEntry> host_commands() { return kHostCommands; }

// For "foo" this yields "Command foo not found".
std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

bool dispatch_with(std::span<const CommandEntry> table, CommandCall call) {
    const CommandEntry* entry = nullptr;
    // Linear search by exact name; if a table repeats a name, the first matching entry wins.
    for (const auto& e : table) {
        if (e.name == call.name) {
            entry = &e;
            break;
        }
    }
    // The responder is not used on this path.
    if (!entry) return false;

    // An entry without a body is answered here, on the calling thread. It is rejected unless every
    // web view of the calling window carries the window's label; otherwise it resolves with JSON
    // null.
    if (!entry->body) {
        if (!call.calling_window.is_single_webview_window()) {
            call.responder.reject("current webview is not a WebviewWindow");
        } else {
            call.responder.resolve(nlohmann::json());
        }
        return true;
    }

    // The body pointer and the whole call move into the lambda, which passes them by value to
    // run_command_task; true is returned without waiting for the answer.
    spawn_detached([body = entry->body, call = std::move(call)]() mutable {
        return run_command_task(body, std::move(call));
    });
    return true;
}

bool dispatch_command(CommandCall call) { return dispatch_with(host_commands(), std::move(call)); }

}  // namespace tessary
