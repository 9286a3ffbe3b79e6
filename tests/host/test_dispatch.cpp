/*
 * Tests command dispatch. dispatch_with looks a name up in a CommandEntry table and runs its
 * handler with an ArgReader. The handler answers once through a Responder. dispatch_command does
 * the same with the real host_commands table. The echo handlers return what they read as JSON
 * text, so a test sees both the decoded values and the exact rejection text. Because handlers are
 * awaitable tasks that may answer after dispatch returns, the helpers wait on a promise set by the
 * Responder. Later tests check that tasks run in parallel, that the real commands read their
 * arguments in order (using a loopback listener that counts connections), and that a Responder
 * answers only once.
 */
#include "lib/dispatch.hpp"
#include "runtime/deadline.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>

namespace tessary {
namespace {

using nlohmann::json;

// Echoes what it read, so a test sees both the decoded arguments and the rejections.
awaitable<std::string> echo_http_native(ArgReader a) {
    // The required reads come first, in table order. A failed read rejects the call and names that
    // key, so this order decides which key a rejection names.
    json out;
    out["ip"] = a.text("ip");
    out["path"] = a.text("path");
    out["method"] = a.text("method");
    // An optional read gives an empty value for an absent or null member, but a member of the
    // wrong type is still rejected (origin "yes").
    auto body = a.optional_text("bodyJson");
    auto token = a.optional_text("token");
    auto origin = a.optional_bool("origin");
    auto timeout = a.optional_u64("timeoutSecs");
    auto port = a.optional_u16("httpsPort");
    auto pin = a.optional_text("pin");
    out["bodyJson"] = body ? json(*body) : json();
    out["token"] = token ? json(*token) : json();
    // An absent origin is echoed as false, while the other optionals echo as null.
    out["origin"] = origin.value_or(false);
    out["timeoutSecs"] = timeout ? json(*timeout) : json();
    out["httpsPort"] = port ? json(*port) : json();
    out["pin"] = pin ? json(*pin) : json();
    co_return to_json_text(out);
}

// Reads five required values with their ranges (u8, u16, u64). startHost is read before port, so
// with both out of range the rejection names startHost.
awaitable<std::string> echo_scan_subnet(ArgReader a) {
    json out;
    out["subnet"] = a.text("subnet");
    out["startHost"] = a.u8("startHost");
    out["endHost"] = a.u8("endHost");
    out["port"] = a.u16("port");
    out["timeoutMs"] = a.u64("timeoutMs");
    co_return to_json_text(out);
}

// Echoes the port as a bare JSON number.
awaitable<std::string> echo_stop_proxy(ArgReader a) { co_return to_json_text(json(a.u16("port"))); }

// Reads only ip, so any other member of the payload is left unread.
awaitable<std::string> echo_app_info(ArgReader a) { co_return to_json_text(json(a.text("ip"))); }

// Reads nothing, so it runs with any payload.
awaitable<std::string> no_args(ArgReader) { co_return to_json_text(json::array({"ran"})); }

// android_move_to_back has no handler, yet dispatch still answers it, by the window-label rule
// tested below.
constexpr CommandEntry kTable[] = {
    {"http_native", echo_http_native},       {"scan_subnet", echo_scan_subnet},
    {"stop_controller_proxy", echo_stop_proxy}, {"fetch_app_info_native", echo_app_info},
    {"get_network_interfaces", no_args},     {"android_move_to_back", nullptr},
};

// handled is dispatch_with's return value. answer stays empty if no answer arrives within the
// wait.
struct Outcome {
    bool handled = false;
    std::optional<Answer> answer;
};

// The default window is labelled "main" with the list {"main"}, which the label rule accepts.
Outcome call(std::string name, Payload payload, CallingWindow window = {"main", {"main"}}) {
    std::promise<Answer> promise;
    auto future = promise.get_future();
    Responder responder([&promise](Answer a) { promise.set_value(std::move(a)); });
    Outcome out;
    out.handled = dispatch_with(kTable, CommandCall{std::move(name), std::move(payload), std::move(window), responder});
    // The wait happens only when dispatch took the name, because an unhandled call never answers.
    if (out.handled && future.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
        out.answer = future.get();
    }
    return out;
}

Answer answer_of(std::string name, json args) {
    auto out = call(std::move(name), std::move(args));
    EXPECT_TRUE(out.handled);
    EXPECT_TRUE(out.answer.has_value());
    // A missing answer becomes a "no answer" rejection, so later checks fail instead of reading an
    // empty optional.
    return out.answer.value_or(Answer::rejection("no answer"));
}

TEST(Dispatch, MatchesNamesExactlyAndLeavesOthersToTheShell) {
    // Case, blanks, a prefix of the name and a plugin-style name all fail to match.
    for (const char* name : {"HTTP_NATIVE", "http_native ", " http_native", "http", "", "plugin:http|fetch"}) {
        bool answered = false;
        Responder r([&answered](Answer) { answered = true; });
        // An unmatched name returns false and leaves the Responder unused, so the call stays with
        // the shell.
        EXPECT_FALSE(dispatch_with(kTable, CommandCall{name, json::object(), {"main", {"main"}}, r})) << name;
        EXPECT_FALSE(r.answered()) << name;
    }
    // The name is placed in the message as given, so its trailing space gives the double space.
    EXPECT_EQ(command_not_found("http_native "), "Command http_native  not found");
}

// A rejection reads "invalid args `key` for command `name`: " followed by the reason. Only the
// first bad key in read order is reported; for example, startHost 300 hides port 70000. An array
// payload counts as missing every key.
TEST(Dispatch, RejectsTheFirstBadArgumentInTableOrder) {
    struct Case {
        const char* command;
        json args;
        std::string rejection;
    } cases[] = {
        {"http_native", json::object(),
         "invalid args `ip` for command `http_native`: command http_native missing required key ip"},
        {"http_native", {{"ip", "10.0.0.1"}, {"method", "GET"}},
         "invalid args `path` for command `http_native`: command http_native missing required key path"},
        {"http_native", {{"ip", 7}, {"path", 1}},
         "invalid args `ip` for command `http_native`: invalid type: integer `7`, expected a string"},
        {"http_native", {{"ip", "a"}, {"path", "/"}, {"method", "GET"}, {"timeoutSecs", 2.5}},
         "invalid args `timeoutSecs` for command `http_native`: invalid type: floating point `2.5`, expected u64"},
        {"http_native", {{"ip", "a"}, {"path", "/"}, {"method", "GET"}, {"timeoutSecs", -1}},
         "invalid args `timeoutSecs` for command `http_native`: invalid value: integer `-1`, expected u64"},
        {"http_native", {{"ip", "a"}, {"path", "/"}, {"method", "GET"}, {"origin", "yes"}},
         "invalid args `origin` for command `http_native`: invalid type: string \"yes\", expected a boolean"},
        {"http_native", {{"ip", "a"}, {"path", "/"}, {"method", "GET"}, {"httpsPort", 65536}},
         "invalid args `httpsPort` for command `http_native`: invalid value: integer `65536`, expected u16"},
        {"scan_subnet", {{"subnet", "10.0.0"}, {"startHost", 300}, {"endHost", 2}, {"port", 70000}, {"timeoutMs", 5}},
         "invalid args `startHost` for command `scan_subnet`: invalid value: integer `300`, expected u8"},
        {"scan_subnet", {{"subnet", "10.0.0"}, {"startHost", 1}, {"endHost", 2}, {"port", 70000}, {"timeoutMs", 5}},
         "invalid args `port` for command `scan_subnet`: invalid value: integer `70000`, expected u16"},
        {"scan_subnet", {{"subnet", "10.0.0"}, {"startHost", 1}, {"endHost", nullptr}},
         "invalid args `endHost` for command `scan_subnet`: invalid type: null, expected u8"},
        {"stop_controller_proxy", {{"port", "8080"}},
         "invalid args `port` for command `stop_controller_proxy`: invalid type: string \"8080\", expected u16"},
        {"fetch_app_info_native", json::array({"10.0.0.1"}),
         "invalid args `ip` for command `fetch_app_info_native`: command fetch_app_info_native missing required key ip"},
    };
    for (const auto& c : cases) {
        auto a = answer_of(c.command, c.args);
        EXPECT_FALSE(a.ok) << c.args;
        EXPECT_EQ(a.text, c.rejection);
    }
}

// A bytes payload is refused as soon as the first key is read.
TEST(Dispatch, RefusesARawBytesPayloadAtTheFirstArgument) {
    auto out = call("stop_controller_proxy", RawBytes{1, 2, 3});
    ASSERT_TRUE(out.answer);
    EXPECT_EQ(out.answer->text,
              "invalid args `port` for command `stop_controller_proxy`: command stop_controller_proxy expected a "
              "value for key port but the IPC call used a bytes payload");
    // A command without arguments does not look at its payload.
    auto none = call("get_network_interfaces", RawBytes{1});
    ASSERT_TRUE(none.answer);
    // A command that reads nothing still runs on a bytes payload.
    EXPECT_TRUE(none.answer->ok);
}

// A null optional is read as absent, and unknown members such as "extra" are ignored.
TEST(Dispatch, ReadsOptionalsAndIgnoresExtraMembers) {
    auto a = answer_of("http_native", {{"ip", "10.0.0.9"},
                                       {"path", "/x"},
                                       {"method", "GET"},
                                       {"timeoutSecs", nullptr},
                                       {"httpsPort", 443},
                                       {"extra", {1, 2}}});
    ASSERT_TRUE(a.ok) << a.text;
    auto v = json::parse(a.text);
    EXPECT_TRUE(v["timeoutSecs"].is_null());
    EXPECT_EQ(v["httpsPort"], 443);
    EXPECT_EQ(v["origin"], false);

    auto big = answer_of("http_native", {{"ip", "a"}, {"path", "/"}, {"method", "GET"},
                                         {"timeoutSecs", 18446744073709551615ull}});
    ASSERT_TRUE(big.ok) << big.text;

    // timeoutSecs is not read by this handler, so it is an ignored extra member.
    auto info = answer_of("fetch_app_info_native", {{"ip", "10.0.0.2"}, {"timeoutSecs", 3}});
    EXPECT_TRUE(info.ok);
    EXPECT_EQ(info.text, "\"10.0.0.2\"");

    // An array, null, a string and an object payload all reach a handler that reads nothing.
    for (json payload : {json::array({1, 2}), json(), json("text"), json::object()}) {
        auto listed = answer_of("get_network_interfaces", payload);
        EXPECT_TRUE(listed.ok);
        EXPECT_EQ(listed.text, "[\"ran\"]");
    }
}

// With the label "main", the call succeeds with "null" when the list is empty or exactly {"main"}.
// Any other list is rejected with the webview text.
TEST(Dispatch, MoveToBackAnswersAtOnceByTheLabelRule) {
    struct Case {
        CallingWindow window;
        bool ok;
    } cases[] = {
        {{"main", {"main"}}, true},
        {{"main", {}}, true},
        {{"main", {"main", "other"}}, false},
        {{"main", {"other"}}, false},
    };
    for (const auto& c : cases) {
        std::optional<Answer> got;
        Responder r([&got](Answer a) { got = std::move(a); });  // same thread: no task
        // The bytes payload is ignored, and the answer is already set when dispatch_with returns.
        EXPECT_TRUE(dispatch_with(kTable, CommandCall{"android_move_to_back", RawBytes{9}, c.window, r}));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->ok, c.ok);
        EXPECT_EQ(got->text, c.ok ? "null" : "current webview is not a WebviewWindow");
    }
    // The real table holds it too.
    std::optional<Answer> got;
    // The real table answers it too, here with a null payload.
    EXPECT_TRUE(dispatch_command(
        CommandCall{"android_move_to_back", json(), {"main", {"main"}}, Responder([&got](Answer a) { got = a; })}));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, "null");
}

// Handlers that answer only once the test lets them, so a test sees which of them run at once.
std::atomic<int> held_started{0};
// Shared by every held handler; it is never reset, so only one test releases it.
std::atomic<bool> held_release{false};

// Counts its start after reading ip, then polls every 2 ms until released. It gives up after 20 s,
// so a test that never releases it still ends.
awaitable<std::string> held_app_info(ArgReader a) {
    const std::string ip = a.text("ip");
    ++held_started;
    const auto give_up = Clock::now() + std::chrono::seconds(20);
    while (!held_release.load() && Clock::now() < give_up) co_await sleep_for(std::chrono::milliseconds(2));
    co_return to_json_text(json(ip));
}

constexpr CommandEntry kHeldTable[] = {{"fetch_app_info_native", held_app_info}};

TEST(Dispatch, TasksRunInParallelAndNeverBlockTheCaller) {
    // Two calls dispatched back to back: the dispatcher returns while both tasks still wait
    // to be let go, and both wait at the same time.
    std::promise<Answer> p1, p2;
    auto f1 = p1.get_future(), f2 = p2.get_future();
    EXPECT_TRUE(dispatch_with(kHeldTable, CommandCall{"fetch_app_info_native", json{{"ip", "1"}}, {"main", {"main"}},
                                                      Responder([&](Answer a) { p1.set_value(a); })}));
    EXPECT_TRUE(dispatch_with(kHeldTable, CommandCall{"fetch_app_info_native", json{{"ip", "2"}}, {"main", {"main"}},
                                                      Responder([&](Answer a) { p2.set_value(a); })}));
    // Neither future is ready right after dispatch, so dispatch returns without waiting for the
    // handler.
    EXPECT_EQ(f1.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(f2.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Both handlers have started while neither is released, so they run at the same time.
    EXPECT_TRUE(test::eventually([] { return held_started.load() == 2; }, std::chrono::seconds(10)));
    held_release = true;
    ASSERT_EQ(f1.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(f2.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f1.get().text, "\"1\"");
    EXPECT_EQ(f2.get().text, "\"2\"");
}

// A listener on 127.0.0.78:80 that only counts the connections it gets.
class CountingListener {
public:
    CountingListener() {
        // The socket is non-blocking, so accepted() can drain the queue without waiting.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(80);
        inet_pton(AF_INET, "127.0.0.78", &addr.sin_addr);
        // ok_ is false if either the bind or the listen fails; the test using it stops on that.
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 8) == 0;
    }
    ~CountingListener() { close(fd_); }
    bool ok() const { return ok_; }
    // Takes every pending connection until accept fails on the empty queue, closing each one. The
    // count therefore covers only connections since the previous call.
    int accepted() {
        int n = 0;
        for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0; ++n) close(c);
        return n;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// Goes through the real table and waits up to 20 s for the answer.
Answer real_call(std::string name, Payload args) {
    std::promise<Answer> promise;
    auto future = promise.get_future();
    EXPECT_TRUE(dispatch_command(CommandCall{name, std::move(args), {"main", {"main"}},
                                             Responder([&promise](Answer a) { promise.set_value(a); })}))
        << name;
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
    return future.get();
}

TEST(HostCommands, TheTableHoldsTheTenNames) {
    std::vector<std::string> names;
    for (const auto& e : host_commands()) {
        names.emplace_back(e.name);
        // Name lengths run from 11 (http_native) to 22 (start_controller_proxy).
        EXPECT_GE(e.name.size(), 11u);
        EXPECT_LE(e.name.size(), 22u);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"android_move_to_back", "fetch_app_info_native", "get_network_interfaces",
                                               "get_wifi_ip", "get_wifi_ssid", "http_native", "scan_http_native",
                                               "scan_subnet", "start_controller_proxy", "stop_controller_proxy"}));
}

// Each real command reads its arguments in table order: with every argument of the wrong type,
// the rejection names the first one; once that one is right, the next; and so on. The last
// argument stays wrong, so no command body runs.
TEST(HostCommands, ReadTheirArgumentsInTableOrder) {
    struct Case {
        const char* command;
        std::vector<std::pair<const char*, json>> args;  // table order, each with a valid value
    } cases[] = {
        {"http_native",
         {{"ip", "127.0.0.78"}, {"path", "/"}, {"method", "GET"}, {"bodyJson", "{}"}, {"token", "t"},
          {"origin", true}, {"timeoutSecs", 1}, {"httpsPort", 443}, {"pin", "ab"}}},
        {"fetch_app_info_native", {{"ip", "127.0.0.78"}}},
        {"scan_http_native", {{"subnet", "127.0.0"}}},
        {"scan_subnet",
         {{"subnet", "127.0.0"}, {"startHost", 1}, {"endHost", 1}, {"port", 9}, {"timeoutMs", 1}}},
        {"start_controller_proxy",
         {{"ip", "127.0.0.78"}, {"httpsPort", 443}, {"pin", "ab"}, {"language", "de"}, {"unreachableText", "t"},
          {"certChangedTitle", "c"}, {"certChangedText", "h"}}},
        {"stop_controller_proxy", {{"port", 1}}},
    };
    // An empty array fits none of the argument types.
    const json wrong = json::array();  // a type no argument takes
    for (const auto& c : cases) {
        // For each index k, the arguments before k are valid and k onward are wrong, so the
        // rejection must name k. Example: http_native with k = 2 names method. Because the last
        // argument is always wrong, no command body runs.
        for (std::size_t bad = 0; bad < c.args.size(); ++bad) {
            json payload = json::object();
            for (std::size_t i = 0; i < c.args.size(); ++i) payload[c.args[i].first] = i < bad ? c.args[i].second : wrong;
            auto a = real_call(c.command, payload);
            EXPECT_FALSE(a.ok) << c.command << " " << payload;
            std::string prefix = std::string("invalid args `") + c.args[bad].first + "` for command `" + c.command + "`: ";
            EXPECT_TRUE(a.text.starts_with(prefix)) << a.text;
        }
    }
}

// The real commands, with arguments that keep their traffic on 127.0.0.0/8.
TEST(HostCommands, ReadTheirArgumentsByTheTableRules) {
    CountingListener listener;
    ASSERT_TRUE(listener.ok());
    const json request{{"ip", "127.0.0.78"}, {"path", "/dynamic/version"}, {"method", "GET"}};

    auto missing = real_call("http_native", json{{"method", "GET"}});
    EXPECT_EQ(missing.text,
              "invalid args `ip` for command `http_native`: command http_native missing required key ip");
    for (json bad : {json(2.5), json(-1)}) {
        auto args = request;
        args["timeoutSecs"] = bad;
        auto a = real_call("http_native", args);
        EXPECT_FALSE(a.ok);
        EXPECT_TRUE(a.text.starts_with("invalid args `timeoutSecs` for command `http_native`: ")) << a.text;
    }
    // Both rejected calls ended before any connection was made.
    EXPECT_EQ(listener.accepted(), 0);  // nothing was sent for a rejected call

    auto args = request;
    args["timeoutSecs"] = nullptr;  // the default applies
    auto sent = real_call("http_native", args);
    EXPECT_TRUE(sent.ok) << sent.text;
    // The call that was accepted made exactly one connection.
    EXPECT_EQ(listener.accepted(), 1);

    // startHost is rejected before the missing port and timeoutMs are looked at.
    auto bad = real_call("scan_subnet", json{{"subnet", "127.0.0"}, {"startHost", 300}, {"endHost", 1}});
    EXPECT_EQ(bad.text, "invalid args `startHost` for command `scan_subnet`: invalid value: integer `300`, expected u8");
    auto port = real_call("scan_subnet", json{{"subnet", "127.0.0"}, {"startHost", 1}, {"endHost", 1},
                                              {"port", 70000}, {"timeoutMs", 1}});
    EXPECT_EQ(port.text, "invalid args `port` for command `scan_subnet`: invalid value: integer `70000`, expected u16");
    auto text_port = real_call("stop_controller_proxy", json{{"port", "8080"}});
    EXPECT_EQ(text_port.text,
              "invalid args `port` for command `stop_controller_proxy`: invalid type: string \"8080\", expected u16");
    // Stopping a port that has no proxy still answers null.
    EXPECT_EQ(real_call("stop_controller_proxy", json{{"port", 1}}).text, "null");
    // An array payload lacks every key, so ip is reported as missing.
    auto no_ip = real_call("fetch_app_info_native", json::array());
    EXPECT_EQ(no_ip.text,
              "invalid args `ip` for command `fetch_app_info_native`: command fetch_app_info_native missing "
              "required key ip");
    auto extra = real_call("fetch_app_info_native", json{{"ip", "127.0.0.78"}, {"timeoutSecs", 1}});
    EXPECT_EQ(extra.text, "null");  // ran (the listener never answers), the extra member ignored
    // Counts only since the previous drain, so the fetch made one connection.
    EXPECT_EQ(listener.accepted(), 1);

    // get_network_interfaces ignores its array payload and answers with an array.
    auto listed = real_call("get_network_interfaces", json::array({1}));
    ASSERT_TRUE(listed.ok);
    EXPECT_TRUE(json::parse(listed.text).is_array());
    auto swept = real_call("scan_subnet", json{{"subnet", "127.0.0"}, {"startHost", 1}, {"endHost", 1}, {"port", 9},
                                               {"timeoutMs", 200}, {"unused", true}});
    ASSERT_TRUE(swept.ok) << swept.text;
    EXPECT_TRUE(json::parse(swept.text).is_array());
}

// The first answer wins, and later calls are ignored. A Responder dropped without answering sends
// a rejection, so a caller waiting on it does not hang.
TEST(Responder, AnswersOnceAndEndsAWaitWhenDropped) {
    int calls = 0;
    std::optional<Answer> last;
    {
        Responder r([&](Answer a) {
            ++calls;
            last = a;
        });
        r.resolve(json(1));
        // Ignored, because resolve already answered.
        r.reject("late");
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(last->text, "1");

    std::optional<Answer> dropped;
    { Responder r([&](Answer a) { dropped = a; }); }
    ASSERT_TRUE(dropped);
    // The answer given on drop is a rejection.
    EXPECT_FALSE(dropped->ok);

    // Text that is not UTF-8 still gives JSON the page can parse.
    EXPECT_EQ(to_json_text(json("a\xFF")), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace tessary
