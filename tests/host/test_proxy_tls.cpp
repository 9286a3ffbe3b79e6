// The loopback proxy in front of a controller's HTTPS port: the pinned connect with its one
// retry, the relay with its idle watchdog, and the controller's two TLS slots.
#include "commands/proxy.hpp"
#include "support/wait.hpp"
#include "support/proxy_fixture.hpp"
#include "support/run_task.hpp"
#include "support/fake_tcp_server.hpp"
#include "support/test_certs.hpp"
#include "tls/controller_gate.hpp"
#include "tls/pinned_tls.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tessary {
namespace {

using namespace std::chrono_literals;
using proxytest::Conn;
using proxytest::FakeServer;
using proxytest::head_for;
using test::run_task;

using test::since;
using test::eventually;

const test::TestIdentity& identity() { return proxytest::tls_identity(); }

FakeServer::Options tls_options() { return proxytest::tls_server_options(); }

std::uint16_t start_tls(std::uint16_t https_port, std::optional<std::string> pin = identity().fingerprint,
                        ProxySettings s = {}, UnreachableNotice notice = {}) {
    auto answer = run_task(start_controller_proxy("127.0.0.1", https_port, std::move(pin), std::move(notice), s));
    EXPECT_TRUE(answer.is_number_unsigned()) << answer.dump();
    return answer.is_number_unsigned() ? answer.get<std::uint16_t>() : 0;
}

struct Proxy {
    std::uint16_t port;
    ~Proxy() { run_task(stop_controller_proxy(port)); }
};

// A browser connection whose first request went through and whose echo came back.
Conn open_link(std::uint16_t proxy_port) {
    auto c = Conn::connect(proxy_port);
    const auto head = head_for(proxy_port);
    c.send(head);
    EXPECT_EQ(c.read_exact(head.size()), head);
    return c;
}

std::shared_ptr<ControllerGate> gate() {
    auto found = controller_gates().lookup("127.0.0.1");
    return found ? found->gate : nullptr;
}

bool slots_all_free() { return proxytest::gate_slots_all_free(); }

const std::string& unreachable_page() {
    static const std::string page = proxy_unreachable_answer({});
    return page;
}

TEST(ProxyTls, UploadHeldUpByTheControllerStillLetsItsAnswersThrough) {
    // The controller reads nothing until the browser has its answer, and answers only once the
    // upload has stalled: the proxy's write towards it is then waiting for the socket, and its
    // read from it must go on meanwhile. Afterwards every byte must arrive.
    std::string upload(32 << 20, '\0');
    for (std::size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>((i * 131) >> 5);
    std::atomic<std::size_t> sent{0};
    std::promise<void> answer_seen;
    auto seen = answer_seen.get_future().share();
    std::atomic<bool> intact{false};
    std::string head;
    FakeServer controller(
        [&](Conn& c) {
            if (c.read_exact(head.size()) != head) return;
            // Stalled: nothing more got into the browser's socket for a while.
            for (std::size_t before = SIZE_MAX; before != sent.load();) {
                before = sent.load();
                std::this_thread::sleep_for(200ms);
            }
            if (!c.send("early answer") || seen.wait_for(10s) != std::future_status::ready) return;
            intact = c.read_exact(upload.size(), 30s) == upload;
            c.send("done");
        },
        tls_options());
    Proxy proxy{start_tls(controller.port())};
    head = head_for(proxy.port);
    auto browser = Conn::connect(proxy.port);
    browser.send(head);
    std::thread sender([&] {
        for (std::size_t at = 0; at < upload.size(); at += 65536) {
            if (!browser.send(std::string_view(upload).substr(at, 65536))) return;
            sent = at + 65536;
        }
    });
    EXPECT_EQ(browser.read_exact(12, 15s), "early answer");
    const std::size_t sent_by_then = sent.load();
    answer_seen.set_value();
    EXPECT_EQ(browser.read_exact(4, 30s), "done");
    sender.join();
    EXPECT_LT(sent_by_then, upload.size());  // the upload really was held up
    EXPECT_TRUE(intact.load());
}

TEST(ProxyTls, ControllerThatClosesInsideARecordEndsTheLinkAtOnce) {
    // Without noticing the cut the link would end only at the idle limit, 60 s here.
    ProxySettings s;
    s.idle_limit = 60s;
    FakeServer controller(
        [](Conn& c) {
            if (!c.read_some(5s) || !c.send("whole")) return;
            // The header of a 16 KiB record and a little of its body, then nothing more.
            const std::string part = std::string("\x17\x03\x03\x40\x00", 5) + std::string(100, 'z');
            (void)::send(c.fd(), part.data(), part.size(), MSG_NOSIGNAL);
        },
        tls_options());
    Proxy proxy{start_tls(controller.port(), identity().fingerprint, s)};
    auto browser = Conn::connect(proxy.port);
    browser.send(head_for(proxy.port));
    EXPECT_EQ(browser.read_exact(5), "whole");
    auto r = browser.read_until_end(20s);
    EXPECT_EQ(r.bytes, "");  // nothing of the proxy's own after an answer has begun
    EXPECT_TRUE(r.ended);
    EXPECT_TRUE(slots_all_free());
}

// Every way of giving up on the controller before it answered gets the browser the 502 page;
// a certificate other than the pinned one gets it the page that says so, when it was worded.
TEST(ProxyTls, PinMismatchGivesUpAtOnceWithoutRetry) {
    const UnreachableNotice worded{"de", "Keine Verbindung zum aktivierten Netzwerk", "Sicherheitszertifikat geändert",
                                   "Öffnen Sie das Modul erneut."};
    struct Case {
        const char* what;
        UnreachableNotice notice;
        std::string page;
    };
    const Case cases[] = {
        {"worded", worded, proxy_certificate_changed_answer(worded)},
        {"without its words", {"de", "Keine Verbindung zum aktivierten Netzwerk"},
         proxy_unreachable_answer({"de", "Keine Verbindung zum aktivierten Netzwerk"})},
    };
    ASSERT_NE(cases[0].page, cases[1].page);
    for (const auto& c : cases) {
        FakeServer controller(proxytest::echo, tls_options());
        Proxy proxy{start_tls(controller.port(), std::string(64, '0'), {}, c.notice)};
        auto browser = Conn::connect(proxy.port);
        browser.send(head_for(proxy.port));
        auto r = browser.read_until_end(10s);
        EXPECT_TRUE(r.ended) << c.what;
        EXPECT_EQ(r.bytes, c.page) << c.what;
        // A retry would have come before the close: the task ends only when it gives up.
        EXPECT_EQ(controller.accepted(), 1) << c.what;
        EXPECT_EQ(controller.handshakes(), 0) << c.what;
    }
}

TEST(ProxyTls, OtherHandshakeFailureIsNoCertificateChange) {
    // The controller speaks no TLS: the handshake fails, but not on the pin.
    const UnreachableNotice worded{"en", "No connection to the activated network", "Security certificate changed",
                                   "Open the module again."};
    FakeServer controller([](Conn& c) {
        c.send("HTTP/1.0 400 Bad Request\r\n\r\n");
    });
    Proxy proxy{start_tls(controller.port(), identity().fingerprint, {}, worded)};
    auto browser = Conn::connect(proxy.port);
    browser.send(head_for(proxy.port));
    auto r = browser.read_until_end(20s);
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.bytes, proxy_unreachable_answer(worded));
    EXPECT_TRUE(controller.wait_accepted(2));  // a quick failure: retried once
}

// The attempts are counted, not timed: a task that gives up closes the browser's connection,
// so every attempt it made has been accepted by then. Only the pause is timed, from below.
TEST(ProxyTls, QuickFailureIsRetriedOnceAfterOneSecond) {
    {
        // Refused both times: given up after the one retry.
        test::RefusingPort closed;
        Proxy proxy{start_tls(closed.port())};
        auto browser = Conn::connect(proxy.port);
        const auto t = Clock::now();
        browser.send(head_for(proxy.port));
        auto r = browser.read_until_end(20s);
        EXPECT_TRUE(r.ended);
        EXPECT_EQ(r.bytes, unreachable_page());
        EXPECT_GE(since(t), 950ms);
    }
    {
        // Dropped before the handshake at first; served at the retry.
        auto options = tls_options();
        options.drop_first = 1;
        FakeServer controller(proxytest::echo, options);
        Proxy proxy{start_tls(controller.port())};
        auto browser = Conn::connect(proxy.port);
        const auto t = Clock::now();
        browser.send(head_for(proxy.port));
        EXPECT_EQ(browser.read_exact(head_for(proxy.port).size(), 20s), head_for(proxy.port));
        EXPECT_GE(since(t), 950ms);
        EXPECT_EQ(controller.accepted(), 2);
        EXPECT_EQ(controller.handshakes(), 1);
    }
    {
        // Dropped before the handshake every time: given up after the one retry.
        auto options = tls_options();
        options.drop_first = 1000;
        FakeServer controller(proxytest::echo, options);
        Proxy proxy{start_tls(controller.port())};
        auto browser = Conn::connect(proxy.port);
        const auto t = Clock::now();
        browser.send(head_for(proxy.port));
        auto r = browser.read_until_end(20s);
        EXPECT_TRUE(r.ended);
        EXPECT_EQ(r.bytes, unreachable_page());
        EXPECT_GE(since(t), 950ms);
        EXPECT_TRUE(controller.wait_accepted(2));
        EXPECT_EQ(controller.accepted(), 2);
    }
}

TEST(ProxyTls, AttemptThatRunsIntoTheDeadlineIsNotRepeated) {
    // Accepts TCP and never answers the handshake.
    FakeServer controller([](Conn& c) { c.read_until_end(6s); });
    ProxySettings s;
    s.tls_connect_budget = 1500ms;
    Proxy proxy{start_tls(controller.port(), identity().fingerprint, s)};
    auto browser = Conn::connect(proxy.port);
    const auto t = Clock::now();
    browser.send(head_for(proxy.port));
    auto r = browser.read_until_end(20s);
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.bytes, unreachable_page());
    EXPECT_GE(since(t), 1500ms);
    // Given up when the browser saw the close; a second attempt would have come before it.
    EXPECT_TRUE(controller.wait_accepted(1));
    EXPECT_EQ(controller.accepted(), 1);
    EXPECT_TRUE(slots_all_free());
}

TEST(ProxyTls, IdleLinkGivesWayAfterOneSecondWhenAnotherConnectionWaits) {
    // `a` is idle after its echo; `b`'s request is never answered, so it waits for its answer
    // with the full 30 s and must not give way. The default idle limit is 15 s: a link that
    // gave way later than that did not see the waiter.
    std::atomic<int> connections{0};
    FakeServer controller(
        [&](Conn& c) {
            if (connections++ == 0) return proxytest::echo(c);
            c.read_until_end(40s);
        },
        tls_options());
    Proxy proxy{start_tls(controller.port())};
    const auto first_sent = Clock::now();
    auto a = open_link(proxy.port);
    auto b = Conn::connect(proxy.port);
    b.send(head_for(proxy.port));
    ASSERT_TRUE(eventually([] { return gate() && gate()->free_slots() == 0; }, 10s));
    const auto queued = Clock::now();

    // A third connection to the controller queues at its gate.
    std::promise<Clock::time_point> third;
    spawn_task(connect_pinned_tls("127.0.0.1", controller.port(), identity().fingerprint, 20s),
               [&](std::exception_ptr e, PinnedTlsResult r) {
                   third.set_value(!e && std::holds_alternative<PinnedTlsStream>(r) ? Clock::now()
                                                                                     : Clock::time_point::min());
               });
    auto got = third.get_future();
    ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
    const auto served = got.get();
    ASSERT_NE(served, Clock::time_point::min());
    EXPECT_GE(served - first_sent, 1000ms);  // not before a second of quiet
    EXPECT_LT(served - queued, 10s);         // far sooner than the 15 s of an idle link
    // The idle link closed to make room; the one awaiting its answer still holds its slot.
    EXPECT_TRUE(a.closed_within(10s));
    EXPECT_FALSE(b.closed_within(300ms));
}

TEST(ProxyTls, IdleLimitCountsFromTheLastTransferOnceTheAnswerCame) {
    // Answers only after a pause longer than the idle limit, then streams for longer than the
    // limit in pieces 100 ms apart, far within it, then goes quiet.
    // The proxy relays the last piece after it was sent and before the browser has read it:
    // the idle time's lower bound counts from the one, its upper bound from the other.
    constexpr int kPieces = 30;
    std::atomic<Clock::time_point> last_sent{Clock::time_point::max()};
    FakeServer controller(
        [&](Conn& c) {
            if (!c.read_some()) return;
            std::this_thread::sleep_for(3s);
            for (int i = 0; i < kPieces; ++i) {
                last_sent = Clock::now();
                if (!c.send(std::string(1000, 'd'))) return;
                std::this_thread::sleep_for(100ms);
            }
            c.read_some(30s);
        },
        tls_options());
    ProxySettings s;
    s.idle_limit = 2s;
    Proxy proxy{start_tls(controller.port(), identity().fingerprint, s)};
    auto browser = Conn::connect(proxy.port);
    browser.send(head_for(proxy.port));
    EXPECT_EQ(browser.read_exact(kPieces * 1000, 30s).size(), kPieces * 1000u);
    const auto last = Clock::now();
    EXPECT_TRUE(browser.closed_within(20s));
    EXPECT_GE(Clock::now() - last_sent.load(), 1990ms);
    EXPECT_LT(since(last), 10s);  // the idle limit, not the 30 s of a link awaiting its answer
    EXPECT_TRUE(slots_all_free());
}

TEST(ProxyTls, StopCutsOpenLinksAndFreesTheirSlots) {
    FakeServer controller(proxytest::echo, tls_options());
    auto port = start_tls(controller.port());
    auto a = open_link(port);
    auto b = open_link(port);
    // A third is past its head check and queues at the gate.
    auto c = Conn::connect(port);
    c.send(head_for(port));
    ASSERT_TRUE(eventually([] { return gate()->waiting() == 1; }, 10s));

    EXPECT_TRUE(run_task(stop_controller_proxy(port)).is_null());
    // Cut, not left to end by themselves: the idle links would take 15 s, the queued one 30 s.
    for (Conn* link : {&a, &b, &c}) EXPECT_TRUE(link->closed_within(10s));
    EXPECT_TRUE(slots_all_free());
    EXPECT_EQ(controller.handshakes(), 2);
}

TEST(ProxyTls, NeverLeaksASlot) {
    FakeServer controller(proxytest::echo, tls_options());
    for (int round = 0; round < 15; ++round) {
        auto port = start_tls(controller.port());
        std::vector<Conn> links;
        links.push_back(open_link(port));
        links.push_back(Conn::connect(port));  // in the head phase
        if (round % 2 == 0) {
            links.push_back(open_link(port));
            links.push_back(Conn::connect(port));
            links.back().send(head_for(port));  // queued at the gate
        } else {
            links.front().shutdown_send();  // ends by itself
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * (round % 4)));
        run_task(stop_controller_proxy(port));
        for (auto& l : links) EXPECT_TRUE(l.closed_within(10s)) << "round " << round;
    }
    ASSERT_TRUE(slots_all_free());
    // Both slots can be taken at once again.
    auto first = run_task(connect_pinned_tls("127.0.0.1", controller.port(), identity().fingerprint, 10s));
    auto second = run_task(connect_pinned_tls("127.0.0.1", controller.port(), identity().fingerprint, 10s));
    EXPECT_TRUE(std::holds_alternative<PinnedTlsStream>(first));
    EXPECT_TRUE(std::holds_alternative<PinnedTlsStream>(second));
}

}  // namespace
}  // namespace tessary
