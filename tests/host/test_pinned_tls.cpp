#include "tls/pinned_tls.hpp"
#include "support/wait.hpp"
#include "support/fake_controller.hpp"
#include "support/fake_tcp_server.hpp"
#include "support/run_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace tessary {
namespace {

using namespace std::chrono_literals;
using test::CertKind;
using test::FakeBehaviour;
using test::FakeController;
using test::FakeControllerOptions;

using test::eventually;

PinnedTlsResult connect(const std::string& address, std::uint16_t port, std::optional<std::string> pin,
                        Clock::duration timeout = 5s) {
    return test::run_task(connect_pinned_tls(address, port, std::move(pin), timeout));
}

std::size_t waiting_at(const std::string& address) {
    auto found = controller_gates().lookup(address);
    return found ? found->waiting : 0;
}

FakeController holding_controller(std::string address = "127.0.0.1") {
    FakeControllerOptions o;
    o.behaviour = FakeBehaviour::hold;
    o.address = std::move(address);
    return FakeController(o);
}

TEST(PinRules, NormalisedPin) {
    struct Case {
        std::optional<std::string> given;
        std::optional<std::string> normalised;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \t\u00a0 ", std::nullopt},  // blank, also with Unicode white space
        {"ABCDEF0123", "abcdef0123"},
        {"  AbC\n", "abc"},
        {"AB:CD", "ab:cd"},  // colons stay, so such a pin never matches
    };
    for (const auto& c : cases) EXPECT_EQ(normalise_pin(c.given), c.normalised) << c.given.value_or("(none)");
}

TEST(PinRules, ServerNameFromAddress) {
    struct Case {
        std::string address;
        std::optional<std::string> name;
        bool is_address;
    } cases[] = {
        {"192.168.1.5", "192.168.1.5", true},
        {"::1", "::1", true},
        {"fe80::1", "fe80::1", true},
        {"controller.local", "controller.local", false},
        {"controller.local.", "controller.local", false},
        {"m7_unit-1", "m7_unit-1", false},
        {"192.168.1.5 ", std::nullopt, false},
        {" 192.168.1.5", std::nullopt, false},
        {"192.168.1.5:443", std::nullopt, false},
        {"my host", std::nullopt, false},
        {"", std::nullopt, false},
        {".", std::nullopt, false},
        {"a..b", std::nullopt, false},
        {"-a.b", std::nullopt, false},
        {"a-.b", std::nullopt, false},
        {"1.2.3.256", std::nullopt, false},  // all-digit last label: a broken address, not a name
        {"fe80::1%eth0", std::nullopt, false},
        {"[::1]", std::nullopt, false},
        {std::string(64, 'a') + ".b", std::nullopt, false},
        {std::string(63, 'a') + ".b", std::string(63, 'a') + ".b", false},
    };
    for (const auto& c : cases) {
        auto name = tls_server_name(c.address);
        ASSERT_EQ(name.has_value(), c.name.has_value()) << c.address;
        if (name) {
            EXPECT_EQ(name->text, *c.name) << c.address;
            EXPECT_EQ(name->is_address, c.is_address) << c.address;
        }
    }
}

TEST(PinnedTls, WithoutPinAcceptsAnyCertificateAndReportsIt) {
    FakeController fake;
    const auto cached = tls_config_cache().size();
    for (std::optional<std::string> pin : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
        auto result = connect("127.0.0.1", fake.port(), pin);
        ASSERT_TRUE(std::holds_alternative<PinnedTlsStream>(result));
        auto& stream = std::get<PinnedTlsStream>(result);
        EXPECT_EQ(stream.fingerprint(), fake.identity().fingerprint);
        asio::ip::tcp::no_delay no_delay;
        stream.stream().lowest_layer().get_option(no_delay);
        EXPECT_TRUE(no_delay.value());
    }
    EXPECT_EQ(tls_config_cache().size(), cached);  // unpinned configurations are never stored
}

TEST(PinnedTls, PinMatchesInAnyCaseAndWithBlanks) {
    FakeController fake;
    const auto& id = fake.identity();
    for (const std::string& pin : {id.fingerprint, id.fingerprint_upper, " \t" + id.fingerprint_upper + "\n"}) {
        auto result = connect("127.0.0.1", fake.port(), pin);
        ASSERT_TRUE(std::holds_alternative<PinnedTlsStream>(result)) << pin;
        EXPECT_EQ(std::get<PinnedTlsStream>(result).fingerprint(), id.fingerprint);
    }
    EXPECT_TRUE(tls_config_cache().contains("127.0.0.1:" + std::to_string(fake.port()) + "/" + id.fingerprint));
}

TEST(PinnedTls, WrongPinReportsThePresentedFingerprintEveryTime) {
    FakeController fake;
    const auto& id = fake.identity();
    const std::string other(64, 'a');
    for (const std::string& pin : {id.fingerprint_colons, other, other}) {
        auto result = connect("127.0.0.1", fake.port(), pin);
        ASSERT_TRUE(std::holds_alternative<TlsConnectFailure>(result)) << pin;
        EXPECT_EQ(std::get<TlsConnectFailure>(result).mismatch, id.fingerprint) << pin;
    }
    EXPECT_EQ(waiting_at("127.0.0.1"), 0u);
    EXPECT_EQ(controller_gates().lookup("127.0.0.1")->gate->free_slots(), 2u);  // failures give their slot back
}

TEST(PinnedTls, OnlyTheKeyMattersNotNameOrDates) {
    struct Case {
        CertKind kind;
        int max_version;
        bool accepted;
    } cases[] = {
        {CertKind::expired, 0, true},
        {CertKind::other_name, 0, true},
        {CertKind::valid, TLS1_2_VERSION, true},
        // The certificate matches the pin, but the server cannot sign with its key.
        {CertKind::foreign_key, 0, false},
        {CertKind::foreign_key, TLS1_2_VERSION, false},
    };
    for (const auto& c : cases) {
        FakeControllerOptions o;
        o.cert = c.kind;
        o.max_tls_version = c.max_version;
        FakeController fake(o);
        auto result = connect("127.0.0.1", fake.port(), fake.identity().fingerprint);
        SCOPED_TRACE(static_cast<int>(c.kind));
        EXPECT_EQ(std::holds_alternative<PinnedTlsStream>(result), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(std::get<TlsConnectFailure>(result).mismatch, std::nullopt);
        }
        if (c.kind == CertKind::foreign_key) {
            EXPECT_EQ(fake.handshakes(), 0);
        }
    }
}

TEST(PinnedTls, ServerNameIndication) {
    FakeController fake;
    ASSERT_TRUE(std::holds_alternative<PinnedTlsStream>(connect("127.0.0.1", fake.port(), std::nullopt)));
    ASSERT_TRUE(std::holds_alternative<PinnedTlsStream>(connect("localhost", fake.port(), std::nullopt)));
    // The server finishes its side of the handshake after the client.
    ASSERT_TRUE(eventually([&] { return fake.server_names().size() == 2; }));
    EXPECT_EQ(fake.server_names(), (std::vector<std::string>{"", "localhost"}));
}

TEST(PinnedTls, FailsWithoutMismatch) {
    FakeController fake;
    const auto port = fake.port();
    // Not a server name: fails before the gate is touched.
    auto bad_name = connect("127.0.0.1 ", port, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<TlsConnectFailure>(bad_name));
    EXPECT_EQ(std::get<TlsConnectFailure>(bad_name).mismatch, std::nullopt);
    EXPECT_FALSE(controller_gates().lookup("127.0.0.1 ").has_value());

    // Time-out 0: without even a TCP connection.
    auto zero = connect("127.0.0.1", port, fake.identity().fingerprint, 0s);
    ASSERT_TRUE(std::holds_alternative<TlsConnectFailure>(zero));
    EXPECT_EQ(std::get<TlsConnectFailure>(zero).mismatch, std::nullopt);
    EXPECT_EQ(fake.accepted(), 0);

    // Refused: long before the time-out, which is far beyond any slowness of the machine.
    test::RefusingPort closed;
    const auto start = Clock::now();
    auto refused = connect("127.0.0.1", closed.port(), std::string(64, 'b'), 50s);
    ASSERT_TRUE(std::holds_alternative<TlsConnectFailure>(refused));
    EXPECT_EQ(std::get<TlsConnectFailure>(refused).mismatch, std::nullopt);
    EXPECT_LT(Clock::now() - start, 25s);

    // A name that does not resolve.
    auto unknown = connect("no-such-host.invalid", port, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<TlsConnectFailure>(unknown));
    EXPECT_EQ(std::get<TlsConnectFailure>(unknown).mismatch, std::nullopt);
}

TEST(PinnedTls, DeadlineCoversTheHandshake) {
    // Accepts the TCP connection and never says a word.
    // Without the deadline the handshake would wait until the server gives up, after 30 s.
    test::FakeTcpServer silent(test::Script().hold());
    auto start = Clock::now();
    auto result = connect("127.0.0.1", silent.port(), std::string(64, 'c'), 1s);
    EXPECT_GE(Clock::now() - start, 1s);
    EXPECT_LT(Clock::now() - start, 20s);
    ASSERT_TRUE(std::holds_alternative<TlsConnectFailure>(result));
    EXPECT_EQ(std::get<TlsConnectFailure>(result).mismatch, std::nullopt);
    EXPECT_EQ(controller_gates().lookup("127.0.0.1")->gate->free_slots(), 2u);
}

TEST(PinnedTls, OneDeadlineForTheSlotWaitAndTheHandshake) {
    // Both slots of 127.0.0.1 are held; one comes free half way through a 20 s budget, and the
    // server the waiter then reaches never answers its handshake. The wait and the handshake
    // share the one budget, so the attempt ends less than 20 s after the slot came free; a
    // handshake with a deadline of its own would take 20 s from there. Half the budget on
    // either side leaves a busy machine 10 s of slack both ways.
    auto fake = holding_controller();
    auto first = std::make_unique<PinnedTlsResult>(connect("127.0.0.1", fake.port(), std::nullopt));
    auto second = connect("127.0.0.1", fake.port(), std::nullopt);
    ASSERT_TRUE(std::holds_alternative<PinnedTlsStream>(*first));
    test::FakeTcpServer silent(test::Script().hold());

    const auto start = Clock::now();
    auto third = std::async(std::launch::async, [&] { return connect("127.0.0.1", silent.port(), std::nullopt, 20s); });
    ASSERT_TRUE(eventually([] { return waiting_at("127.0.0.1") == 1u; }, 10s));
    std::this_thread::sleep_for(10s);
    const auto freed = Clock::now();
    first.reset();
    ASSERT_EQ(third.wait_for(60s), std::future_status::ready);
    const auto ended = Clock::now();
    auto result = third.get();
    ASSERT_TRUE(std::holds_alternative<TlsConnectFailure>(result));
    EXPECT_EQ(std::get<TlsConnectFailure>(result).mismatch, std::nullopt);
    EXPECT_EQ(silent.accepted(), 1u) << "the waiter got the slot and connected";
    EXPECT_GE(ended - start, 20s);
    EXPECT_LT(ended - freed, 20s) << "the handshake had a deadline of its own";
    EXPECT_EQ(controller_gates().lookup("127.0.0.1")->gate->free_slots(), 1u);
}

TEST(ControllerGate, ThirdConnectionWaitsAndTimesOut) {
    auto fake = holding_controller();
    const auto& id = fake.identity();
    auto first = connect("127.0.0.1", fake.port(), id.fingerprint);
    auto second = connect("127.0.0.1", fake.port(), std::nullopt);
    ASSERT_TRUE(std::holds_alternative<PinnedTlsStream>(first));
    ASSERT_TRUE(std::holds_alternative<PinnedTlsStream>(second));

    auto start = Clock::now();
    auto third = std::async(std::launch::async, [&] { return connect("127.0.0.1", fake.port(), id.fingerprint, 1s); });
    EXPECT_TRUE(eventually([] { return waiting_at("127.0.0.1") == 1u; }));
    auto result = third.get();
    EXPECT_GE(Clock::now() - start, 1s);
    ASSERT_TRUE(std::holds_alternative<TlsConnectFailure>(result));
    EXPECT_EQ(std::get<TlsConnectFailure>(result).mismatch, std::nullopt);
    EXPECT_EQ(waiting_at("127.0.0.1"), 0u);
    EXPECT_EQ(fake.accepted(), 2);
}

TEST(ControllerGate, OnlyAnAttemptThatQueuesCountsAsWaiting) {
    // One thread: a check posted behind each attempt runs after the attempt has started and
    // before it is resumed, so it sees any count the attempt raised on its way.
    asio::io_context io;
    ControllerGate gate;
    std::vector<ControllerGate::Slot> held;
    std::vector<std::size_t> seen;
    auto attempt = [&]() -> awaitable<void> { held.push_back(co_await gate.acquire()); };
    for (int i = 0; i < 2; ++i) {
        asio::co_spawn(io, attempt, asio::detached);
        asio::post(io, [&] { seen.push_back(gate.waiting()); });
        io.run();
        io.restart();
    }
    EXPECT_EQ(held.size(), 2u);
    EXPECT_EQ(seen, (std::vector<std::size_t>{0, 0}));

    // With both slots taken the third attempt queues, and counts until it is served.
    asio::co_spawn(io, attempt, asio::detached);
    asio::post(io, [&] { seen.push_back(gate.waiting()); });
    asio::post(io, [&] { held.erase(held.begin()); });
    io.run();
    EXPECT_EQ(seen.back(), 1u);
    EXPECT_EQ(held.size(), 2u);
    EXPECT_EQ(gate.waiting(), 0u);
}

TEST(ControllerGate, SlotGoesWhenTheStreamIsDiscardedAndNotBefore) {
    auto fake = holding_controller();
    auto first = std::make_unique<PinnedTlsResult>(connect("127.0.0.1", fake.port(), std::nullopt));
    auto second = connect("127.0.0.1", fake.port(), std::nullopt);
    ASSERT_TRUE(std::holds_alternative<PinnedTlsStream>(*first));

    // Moving the stream keeps the slot.
    auto moved = std::make_unique<PinnedTlsStream>(std::move(std::get<PinnedTlsStream>(*first)));
    first.reset();
    EXPECT_EQ(controller_gates().lookup("127.0.0.1")->gate->free_slots(), 0u);

    auto third = std::async(std::launch::async, [&] { return connect("127.0.0.1", fake.port(), std::nullopt, 10s); });
    ASSERT_TRUE(eventually([] { return waiting_at("127.0.0.1") == 1u; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(third.wait_for(0s), std::future_status::timeout);  // still waiting
    moved.reset();
    ASSERT_EQ(third.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<PinnedTlsStream>(third.get()));
}

TEST(ControllerGate, AbortedWaiterLeavesTheQueue) {
    auto fake = holding_controller();
    auto first = std::make_unique<PinnedTlsResult>(connect("127.0.0.1", fake.port(), std::nullopt));
    auto second = connect("127.0.0.1", fake.port(), std::nullopt);

    std::promise<bool> ended;
    AbortHandle waiter = spawn_task(connect_pinned_tls("127.0.0.1", fake.port(), std::nullopt, 30s),
                                    [&](std::exception_ptr e, PinnedTlsResult) { ended.set_value(e != nullptr); });
    ASSERT_TRUE(eventually([] { return waiting_at("127.0.0.1") == 1u; }));
    waiter.abort();
    auto f = ended.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(f.get());
    EXPECT_EQ(waiting_at("127.0.0.1"), 0u);

    // The freed slot goes to the next caller, not to the one that left: with it gone, this
    // caller would wait its whole time and fail.
    first.reset();
    EXPECT_TRUE(std::holds_alternative<PinnedTlsStream>(connect("127.0.0.1", fake.port(), std::nullopt, 10s)));
}

TEST(ControllerGate, EachAddressTextHasItsOwnGate) {
    auto fake = holding_controller();
    auto a = connect("127.0.0.1", fake.port(), std::nullopt);
    auto b = connect("127.0.0.1", fake.port(), std::nullopt);
    // Same controller under another name: a different gate, so a free slot; behind the same
    // gate this would wait its whole time and fail.
    auto c = connect("localhost", fake.port(), std::nullopt, 10s);
    EXPECT_TRUE(std::holds_alternative<PinnedTlsStream>(c));
    EXPECT_TRUE(controller_gates().lookup("localhost").has_value());
}

// The program does not ignore SIGPIPE: a send to a controller that has gone must fail as a
// value, not raise the signal.
TEST(PinnedTls, WriteToAControllerThatHasGoneFailsWithoutASignal) {
    FakeControllerOptions o;
    o.behaviour = FakeBehaviour::close_after_handshake;
    FakeController fake(o);
    auto result = connect("127.0.0.1", fake.port(), std::nullopt);
    ASSERT_TRUE(std::holds_alternative<PinnedTlsStream>(result));
    auto& stream = std::get<PinnedTlsStream>(result).stream();
    const auto previous = std::signal(SIGPIPE, SIG_DFL);
    // The first sends after the close still succeed; the peer's reset fails a later one.
    auto write_until_failure = [&]() -> awaitable<bool> {
        const std::string chunk(4096, 'w');
        for (int i = 0; i < 200; ++i) {
            auto write = stream.write_all(asio::buffer(chunk));
            if (co_await std::move(write)) co_return true;
            co_await sleep_for(5ms);
        }
        co_return false;
    };
    EXPECT_TRUE(test::run_task(write_until_failure()));
    std::signal(SIGPIPE, previous);
}

TEST(ControllerGate, NeverMoreThanTwoUnderManyCallers) {
    auto fake = holding_controller();
    constexpr int kCallers = 24;
    std::atomic<int> held{0}, most{0}, succeeded{0};
    auto caller = [&](int i) -> awaitable<void> {
        // Arguments named first: GCC 12 mishandles temporaries inside a co_await expression.
        std::optional<std::string> pin;
        if (i % 2) pin = fake.identity().fingerprint_upper;
        std::string address = "127.0.0.1";
        auto connect = connect_pinned_tls(address, fake.port(), pin, 20s);
        auto result = co_await std::move(connect);
        if (!std::holds_alternative<PinnedTlsStream>(result)) co_return;
        int now = ++held;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        co_await sleep_for(15ms);
        --held;  // before the stream goes, so the count never trails the gate
        ++succeeded;
    };
    std::vector<std::future<void>> tasks;
    for (int i = 0; i < kCallers; ++i) {
        tasks.push_back(std::async(std::launch::async, [&, i] { test::run_task(caller(i)); }));
    }
    for (auto& t : tasks) t.get();
    EXPECT_EQ(succeeded.load(), kCallers);
    EXPECT_EQ(most.load(), 2);
    EXPECT_EQ(waiting_at("127.0.0.1"), 0u);
    EXPECT_EQ(controller_gates().lookup("127.0.0.1")->gate->free_slots(), 2u);
}

}  // namespace
}  // namespace tessary
