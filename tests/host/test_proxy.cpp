// The loopback proxy over plain HTTP: the first-head check on real sockets, the relay (over
// both transports), and the life of a proxy from start to stop.
#include "commands/proxy.hpp"
#include "commands/proxy_head.hpp"
#include "tls/controller_gate.hpp"
#include "support/fake_hosts.hpp"
#include "support/fake_tcp_server.hpp"
#include "support/wait.hpp"
#include "support/proxy_fixture.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <future>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

namespace tessary {
namespace {

using namespace std::chrono_literals;
using proxytest::Conn;
using proxytest::FakeServer;
using proxytest::head_for;
using test::run_task;

using test::Ms;
using test::eventually;
using test::since;

std::uint16_t start_plain_to(std::uint16_t controller_port, ProxySettings s = {}, std::string ip = "127.0.0.1",
                             UnreachableNotice notice = {}) {
    s.plain_port = controller_port;
    auto answer = run_task(start_controller_proxy(ip, std::nullopt, std::nullopt, std::move(notice), s));
    EXPECT_TRUE(answer.is_number_unsigned()) << answer.dump();
    return answer.is_number_unsigned() ? answer.get<std::uint16_t>() : 0;
}

std::uint16_t start_plain(const FakeServer& controller, ProxySettings s = {}, std::string ip = "127.0.0.1") {
    return start_plain_to(controller.port(), std::move(s), std::move(ip));
}

// What a browser gets when the proxy gives up on the controller before any byte of an answer.
const std::string& unreachable_page() {
    static const std::string page = proxy_unreachable_answer({});
    return page;
}

// Closes with a TCP reset: over TLS too, without any closing alert.
void reset(Conn& c) {
    linger l{1, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    c.close();
}

void stop(std::uint16_t port) { EXPECT_TRUE(run_task(stop_controller_proxy(port)).is_null()); }

// Stops the proxy when a test ends, however it ends.
struct Proxy {
    std::uint16_t port;
    ~Proxy() { run_task(stop_controller_proxy(port)); }
};

TEST(ProxyPlain, RefusedHeadsGetTheForbiddenAnswerAndNoUpstream) {
    FakeServer controller(proxytest::echo);
    Proxy proxy{start_plain(controller)};
    const std::string port = std::to_string(proxy.port);
    struct Case {
        const char* what;
        std::string sent;
        bool end_stream;
    };
    const Case cases[] = {
        {"another port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", false},
        {"no Host", "GET / HTTP/1.1\r\nOrigin: http://127.0.0.1:" + port + "\r\n\r\n", false},
        {"Origin null", "GET / HTTP/1.1\r\nHost: localhost:" + port + "\r\nOrigin: null\r\n\r\n", false},
        {"stream ends inside the head", "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n", true},
        {"stream ends at once", "", true},
        {"LF-only head past the limit", "GET / HTTP/1.1\nHost: 127.0.0.1:" + port + "\n\n" + std::string(17000, 'a'),
         false},
    };
    for (const auto& c : cases) {
        auto browser = Conn::connect(proxy.port);
        browser.send(c.sent);
        if (c.end_stream) browser.shutdown_send();
        auto r = browser.read_until_end(5s);
        EXPECT_EQ(r.bytes, kProxyForbidden) << c.what;
        EXPECT_TRUE(r.ended) << c.what;
    }
    EXPECT_EQ(controller.accepted(), 0);
}

TEST(ProxyPlain, HeadLimitGivesOneMoreReadAtExactlySixteenKilobytes) {
    FakeServer controller(proxytest::echo);
    proxytest::HeadReads reads;
    ProxySettings s;
    s.head_read = reads.hook();
    Proxy proxy{start_plain(controller, s)};
    // A head line that brings the buffer to exactly `size` bytes without a terminator.
    auto filled = [&](std::size_t size) {
        std::string h = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(proxy.port) + "\r\nX-Fill: ";
        h.append(size - h.size(), 'f');
        return h;
    };
    {
        auto browser = Conn::connect(proxy.port);
        const std::string first = filled(kHeadLimit);
        browser.send(first);
        ASSERT_TRUE(reads.wait_for(kHeadLimit));  // the proxy holds exactly the limit now
        browser.send("\r\n\r\n");
        auto back = browser.read_exact(first.size() + 4);
        EXPECT_EQ(back, first + "\r\n\r\n");
    }
    {
        auto browser = Conn::connect(proxy.port);
        browser.send(filled(kHeadLimit + 1));
        auto r = browser.read_until_end(5s);
        EXPECT_EQ(r.bytes, kProxyForbidden);
    }
}

TEST(ProxyPlain, EveryReadOfTheHeadHasItsOwnTimeout) {
    FakeServer controller(proxytest::echo);
    proxytest::HeadReads reads;
    ProxySettings s;
    s.head_read_timeout = 2s;
    s.head_read = reads.hook();
    Proxy proxy{start_plain(controller, s)};
    {
        // A byte every 100 ms, each sent once the last was read, keeps the head alive past one
        // time-out; a gap would need 2 s to end it.
        auto browser = Conn::connect(proxy.port);
        const std::string head = head_for(proxy.port);
        const auto t = Clock::now();
        std::size_t sent = 0;
        while (since(t) < 3s && sent + 1 < head.size()) {
            browser.send(head.substr(sent, 1));
            ASSERT_TRUE(reads.wait_for(++sent));
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_GE(since(t), 2s) << "the head is too short to outlast one time-out";
        browser.send(head.substr(sent));
        EXPECT_EQ(browser.read_exact(head.size()), head);
    }
    {
        auto browser = Conn::connect(proxy.port);
        const auto t = Clock::now();  // before the read whose time runs out has started
        browser.send("GET / HTTP/1.1\r\n");
        auto r = browser.read_until_end(20s);
        EXPECT_EQ(r.bytes, kProxyForbidden);
        EXPECT_GE(since(t), 2s);
    }
}

// The relay is the same over both transports: plain TCP to port 80, and pinned TLS.
struct Transport {
    const char* name;
    bool tls;
};

void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }

class ProxyRelay : public ::testing::TestWithParam<Transport> {
protected:
    FakeServer::Options controller_options() const {
        return GetParam().tls ? proxytest::tls_server_options() : FakeServer::Options{};
    }
    std::uint16_t start(const FakeServer& controller, ProxySettings s = {}) const {
        if (!GetParam().tls) return start_plain(controller, s);
        // The pin is kept as given; the connect trims and lower-cases it.
        const std::string pin = "  " + proxytest::tls_identity().fingerprint_upper + "\t";
        auto answer = run_task(start_controller_proxy("127.0.0.1", controller.port(), pin, {}, s));
        EXPECT_TRUE(answer.is_number_unsigned()) << answer.dump();
        return answer.is_number_unsigned() ? answer.get<std::uint16_t>() : 0;
    }
};

TEST_P(ProxyRelay, RelaysEveryByteUnchangedBothWays) {
    FakeServer controller(proxytest::echo, controller_options());
    proxytest::HeadReads reads;
    ProxySettings s;
    s.head_read = reads.hook();
    Proxy proxy{start(controller, s)};
    auto browser = Conn::connect(proxy.port);
    // The terminator straddles two reads; body bytes ride along with the head.
    std::string first = head_for(proxy.port, "Content-Length: 256\r\n");
    first.pop_back();
    browser.send(first);
    ASSERT_TRUE(reads.wait_for(first.size()));
    std::string body;
    for (int i = 0; i < 256; ++i) body.push_back(static_cast<char>(i));
    browser.send("\n" + body);
    EXPECT_EQ(browser.read_exact(first.size() + 1 + body.size()), first + "\n" + body);

    // A later request is not checked, even with a Host and an Origin that the first head could
    // not have; megabytes go both ways at once.
    const std::string second = "POST /x HTTP/1.1\r\nHost: evil.example\r\nOrigin: null\r\n\r\n";
    std::string large(3 << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 3);
    std::thread sender([&] { browser.send(second + large); });
    auto back = browser.read_exact(second.size() + large.size(), 30s);
    sender.join();
    EXPECT_TRUE(back == second + large);
    EXPECT_EQ(controller.accepted(), 1);
    if (GetParam().tls) {
        EXPECT_EQ(controller.handshakes(), 1);
    }
}

TEST_P(ProxyRelay, BrowserHalfCloseEndsTheLinkWhileTheControllerStillSends) {
    // The controller would go on for 30 s; the link must end long before.
    std::atomic<bool> controller_cut{false};
    FakeServer controller(
        [&](Conn& c) {
            c.read_some();
            const std::string chunk(4096, 'x');
            const auto end = Clock::now() + 30s;
            while (Clock::now() < end) {
                if (!c.send(chunk)) {
                    controller_cut = true;
                    return;
                }
                std::this_thread::sleep_for(5ms);
            }
        },
        controller_options());
    Proxy proxy{start(controller)};
    auto browser = Conn::connect(proxy.port);
    browser.send(head_for(proxy.port));
    EXPECT_EQ(browser.read_exact(8192).size(), 8192u);
    browser.shutdown_send();
    EXPECT_TRUE(browser.closed_within(15s));
    EXPECT_TRUE(eventually([&] { return controller_cut.load(); }, 15s));
    if (GetParam().tls) {
        EXPECT_TRUE(proxytest::gate_slots_all_free());
    }
}

TEST_P(ProxyRelay, ControllerThatEndsBeforeAnsweringGetsTheBrowserTheUnreachablePage) {
    for (const bool with_reset : {false, true}) {
        const char* what = with_reset ? "reset" : "orderly close";
        FakeServer controller(
            [&](Conn& c) {
                if (!c.read_some()) return;  // the request has come
                if (with_reset) reset(c);
            },
            controller_options());
        Proxy proxy{start(controller)};
        auto browser = Conn::connect(proxy.port);
        browser.send(head_for(proxy.port));
        auto r = browser.read_until_end(20s);
        EXPECT_EQ(r.bytes, unreachable_page()) << what;
        EXPECT_TRUE(r.ended) << what;
        EXPECT_EQ(controller.accepted(), 1) << what;
    }
}

TEST_P(ProxyRelay, NothingOfItsOwnOnceAnAnswerHasBegun) {
    // The controller sends part of a head and, once the browser holds it, resets; or answers
    // whole on a kept-alive link and later closes it while the browser waits for its second.
    const std::string part = "HTTP/1.1 200 OK\r\nContent-Le";
    const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    for (const bool cut_inside : {true, false}) {
        const char* what = cut_inside ? "reset inside a head" : "close after a whole answer";
        std::promise<void> browser_has_it;
        auto has_it = browser_has_it.get_future().share();
        FakeServer controller(
            [&](Conn& c) {
                if (!c.read_some() || !c.send(cut_inside ? part : whole)) return;
                if (has_it.wait_for(20s) != std::future_status::ready) return;
                if (cut_inside) return reset(c);
                c.read_some();  // the second request, never answered
            },
            controller_options());
        Proxy proxy{start(controller)};
        auto browser = Conn::connect(proxy.port);
        browser.send(head_for(proxy.port));
        EXPECT_EQ(browser.read_exact(cut_inside ? part.size() : whole.size(), 20s), cut_inside ? part : whole) << what;
        if (!cut_inside) browser.send(head_for(proxy.port, "", "/second"));
        browser_has_it.set_value();
        auto r = browser.read_until_end(20s);
        EXPECT_EQ(r.bytes, "") << what;
        EXPECT_TRUE(r.ended) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, ProxyRelay, ::testing::Values(Transport{"plain", false}, Transport{"tls", true}),
                         [](const ::testing::TestParamInfo<Transport>& info) { return std::string(info.param.name); });

TEST(ProxyPlain, IdleLinkStaysOpen) {
    FakeServer controller(proxytest::echo);
    ProxySettings s;
    s.idle_limit = 100ms;  // TLS links only
    Proxy proxy{start_plain(controller, s)};
    auto browser = Conn::connect(proxy.port);
    browser.send(head_for(proxy.port));
    EXPECT_EQ(browser.read_exact(head_for(proxy.port).size()), head_for(proxy.port));
    EXPECT_FALSE(browser.closed_within(600ms));
    browser.send("ping");
    EXPECT_EQ(browser.read_exact(4), "ping");
}

TEST(ProxyPlain, UnreachableControllerGetsTheBrowserThePageOfTheStart) {
    // The words and language the user interface handed over, whatever kept the controller away.
    const UnreachableNotice german{"de", "Keine Verbindung zum aktivierten Netzwerk"};
    const std::string page = proxy_unreachable_answer(german);
    ASSERT_NE(page.find("lang=\"de\""), std::string::npos);
    ASSERT_NE(page.find("Keine Verbindung zum aktivierten Netzwerk"), std::string::npos);
    test::RefusingPort refusing;
    test::FakeHosts hosts;
    const std::uint16_t silent = hosts.listen_silent("127.0.0.1", 0);  // connects neither succeed nor fail
    FakeServer named(proxytest::echo);
    ProxySettings s;
    s.plain_connect_timeout = 1500ms;
    struct Case {
        const char* what;
        std::uint16_t port;
        std::string ip;
        Ms at_least;
    };
    const Case cases[] = {
        {"refused", refusing.port(), "127.0.0.1", 0ms},
        {"connect time-out", silent, "127.0.0.1", 1500ms},
        {"a NUL inside the address", named.port(), std::string("127.0.0.1\0evil.example", 22), 0ms},
    };
    for (const auto& c : cases) {
        Proxy proxy{start_plain_to(c.port, s, c.ip, german)};
        auto browser = Conn::connect(proxy.port);
        const auto t = Clock::now();
        browser.send(head_for(proxy.port));
        auto r = browser.read_until_end(20s);
        EXPECT_EQ(r.bytes, page) << c.what;
        EXPECT_TRUE(r.ended) << c.what;
        EXPECT_GE(since(t), c.at_least) << c.what;
    }
    EXPECT_EQ(named.accepted(), 0);
}

TEST(ProxyPlain, NameIsResolvedBeforeConnecting) {
    FakeServer controller(proxytest::echo);
    Proxy proxy{start_plain(controller, {}, "localhost")};
    auto browser = Conn::connect(proxy.port);
    browser.send(head_for(proxy.port));
    EXPECT_EQ(browser.read_exact(head_for(proxy.port).size()), head_for(proxy.port));
}

TEST(ProxyPlain, DefaultsToPortEightyOfTheController) {
    // Port 80 on an address of our own in 127/8; the suite runs in a network namespace of its own.
    FakeServer controller(proxytest::echo, {.address = "127.80.5.1", .port = 80});
    auto answer = run_task(start_controller_proxy("127.80.5.1", std::nullopt, "pin plays no part"));
    ASSERT_TRUE(answer.is_number_unsigned());
    Proxy proxy{answer.get<std::uint16_t>()};
    auto browser = Conn::connect(proxy.port);
    browser.send(head_for(proxy.port));
    EXPECT_EQ(browser.read_exact(head_for(proxy.port).size()), head_for(proxy.port));
}

TEST(ProxyLifecycle, HttpsPortWithoutUsablePinStartsNothing) {
    for (std::optional<std::string> pin : {std::optional<std::string>{}, std::optional<std::string>{""},
                                           std::optional<std::string>{" \t\r\n"},
                                           std::optional<std::string>{"\xe3\x80\x80"}}) {
        EXPECT_TRUE(run_task(start_controller_proxy("127.0.0.1", 443, pin)).is_null());
    }
}

TEST(ProxyLifecycle, StopOfUnknownOrStoppedPortIsHarmless) {
    FakeServer controller(proxytest::echo);
    auto port = start_plain(controller);
    stop(port);
    stop(port);
    stop(0);
    EXPECT_EQ(ProxyRegistry::get().connections(port), nullptr);
}

TEST(ProxyLifecycle, StopCutsEveryOpenConnectionAtOnce) {
    FakeServer controller(proxytest::echo);
    proxytest::HeadReads reads;
    ProxySettings s;
    s.head_read = reads.hook();
    auto port = start_plain(controller, s);
    std::vector<Conn> relaying;
    for (int i = 0; i < 2; ++i) {
        relaying.push_back(Conn::connect(port));
        relaying.back().send(head_for(port));
        EXPECT_EQ(relaying.back().read_exact(head_for(port).size()), head_for(port));
    }
    auto reading_head = Conn::connect(port);
    const std::string partial = "GET / HTTP/1.1\r\n";
    reading_head.send(partial);
    ASSERT_TRUE(reads.wait_for(partial.size()));  // its task is in the head phase

    stop(port);
    // Cut, not left to end by themselves: nothing here ends on its own.
    for (auto& c : relaying) EXPECT_TRUE(c.closed_within(10s));
    // Aborted in the head phase: closed without the 403 answer, long before its 10 s read.
    auto r = reading_head.read_until_end(5s);
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.bytes, "");
    // The stop answers before the accept loop has ended, so its listener closes a moment later.
    EXPECT_TRUE(eventually([&] { return !Conn::try_connect(port).has_value(); }, 10s));
}

TEST(ProxyLifecycle, TwoProxiesForOneControllerAreIndependent) {
    FakeServer controller(proxytest::echo);
    auto a = start_plain(controller);
    Proxy b{start_plain(controller)};
    ASSERT_NE(a, b.port);
    auto via_a = Conn::connect(a);
    auto via_b = Conn::connect(b.port);
    via_a.send(head_for(a));
    via_b.send(head_for(b.port));
    EXPECT_EQ(via_a.read_exact(head_for(a).size()), head_for(a));
    EXPECT_EQ(via_b.read_exact(head_for(b.port).size()), head_for(b.port));
    // Each proxy admits only its own port in Host.
    auto crossed = Conn::connect(b.port);
    crossed.send(head_for(a));
    EXPECT_EQ(crossed.read_until_end(10s).bytes, kProxyForbidden);

    stop(a);
    EXPECT_TRUE(via_a.closed_within(10s));
    via_b.send("still here");
    EXPECT_EQ(via_b.read_exact(10), "still here");
    auto later = Conn::connect(b.port);
    later.send(head_for(b.port));
    EXPECT_EQ(later.read_exact(head_for(b.port).size()), head_for(b.port));
}

TEST(ProxyLifecycle, AfterItsLifetimeAProxyAcceptsNoMoreButKeepsItsLinks) {
    FakeServer controller(proxytest::echo);
    ProxySettings s;
    s.lifetime = 400ms;
    auto port = start_plain(controller, s);
    auto early = Conn::connect(port);
    early.send(head_for(port));
    EXPECT_EQ(early.read_exact(head_for(port).size()), head_for(port));
    // The listener closes once its lifetime has run out; on a busy machine a moment later.
    EXPECT_TRUE(eventually([&] { return !Conn::try_connect(port).has_value(); }, 10s));
    early.send("after");
    EXPECT_EQ(early.read_exact(5), "after");
    // Still registered, so a stop still reaches the open link.
    EXPECT_NE(ProxyRegistry::get().connections(port), nullptr);
    stop(port);
    EXPECT_TRUE(early.closed_within(10s));
}

TEST(ProxyLifecycle, FinishedTasksAreDroppedAtTheNextAccept) {
    FakeServer controller(proxytest::echo);
    Proxy proxy{start_plain(controller)};
    // All three are accepted before any of them finishes.
    std::vector<Conn> refused;
    for (int i = 0; i < 3; ++i) refused.push_back(Conn::connect(proxy.port));
    auto connections = ProxyRegistry::get().connections(proxy.port);
    ASSERT_NE(connections, nullptr);
    // On a busy machine the accept loop may take a while to record all three.
    ASSERT_TRUE(eventually([&] { return connections->size() == 3; })) << connections->size();
    for (auto& c : refused) {
        c.send("GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(c.read_until_end(10s).bytes, kProxyForbidden);
    }
    // A task ends a moment after its client saw the close; waited for, not slept on.
    EXPECT_TRUE(eventually([&] { return connections->finished() == 3; }));
    EXPECT_EQ(connections->size(), 3u);  // finished, but not yet dropped
    auto open = Conn::connect(proxy.port);
    open.send(head_for(proxy.port));
    EXPECT_EQ(open.read_exact(head_for(proxy.port).size()), head_for(proxy.port));
    // The accept loop records the new task just after starting it, so the echo may come first.
    EXPECT_TRUE(eventually([&] { return connections->size() == 1; })) << connections->size();
    EXPECT_EQ(connections->finished(), 0u);
}

}  // namespace
}  // namespace tessary
