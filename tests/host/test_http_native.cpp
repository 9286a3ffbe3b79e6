/*
 * Tests http_native, the command that sends one HTTP/1.0 request to a controller. Its answer is a
 * JSON object with status and body, and over TLS it also carries the presented pin or a
 * pinMismatch. Plain cases talk to a FakeController on port 80 of a loopback address, and TLS
 * cases use a fake on its own port with a test certificate. The helpers build GET arguments and
 * canned replies, and call drives the command's task to its end. Several tests also read
 * controller_gates() to check that the per-address gate shows two free slots again once a call is
 * over.
 */
#include "commands/http_native.hpp"
#include "support/controller_simulator.hpp"
#include "support/fake_controller.hpp"
#include "support/run_task.hpp"
#include "tls/pinned_tls.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace tessary {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeBehaviour;
using test::FakeController;
using test::FakeControllerOptions;

// Drives the task returned by http_native to completion through test::run_task and hands back its
// JSON answer; a null answer is what a failed call gives.
json call(HttpNativeArgs args) {
    return test::run_task(http_native(std::move(args)));
}

// Builds a GET of /dynamic/version. An empty https_port makes the call plain HTTP, and
// PlainAnswers shows that a pin given without https_port has no effect.
HttpNativeArgs get(std::string ip, std::optional<std::uint16_t> https_port = std::nullopt,
                   std::optional<std::string> pin = std::nullopt) {
    HttpNativeArgs a;
    a.ip = std::move(ip);
    a.path = "/dynamic/version";
    a.method = "GET";
    a.https_port = https_port;
    a.pin = std::move(pin);
    return a;
}

// Each header passed in must already end in CRLF, and Content-Length is always computed from the
// body: ("HTTP/1.0 200 OK", "", "{}") gives "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}".
std::string answer_with(std::string_view status_line, std::string_view headers, std::string_view body) {
    return std::string(status_line) + "\r\n" + std::string(headers) + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + std::string(body);
}

// A fake without TLS, so calls to it take the plain HTTP path on port 80.
FakeController plain_controller(std::string reply) {
    FakeControllerOptions o;
    o.tls = false;
    o.address = "";  // port 80 on a free loopback address
    o.reply = std::move(reply);
    return FakeController(o);
}

// By default the fake completes the handshake and answers 200 with {"apiLevel":2}; the behaviour
// argument lets a test make it close after the handshake or hold the link open instead.
FakeController tls_controller(std::string reply = answer_with("HTTP/1.0 200 OK", "", R"({"apiLevel":2})"),
                              FakeBehaviour behaviour = FakeBehaviour::answer) {
    FakeControllerOptions o;
    o.reply = std::move(reply);
    o.behaviour = behaviour;
    return FakeController(o);
}

// The table pins the clamp down: no time-out gives 5 s, 0 is raised to 1, and anything above 30 is
// cut to 30, UINT64_MAX included.
TEST(HttpNativeRules, EffectiveTimeout) {
    struct Case {
        std::optional<std::uint64_t> given;
        std::uint64_t used;
    } cases[] = {{std::nullopt, 5}, {0, 1}, {1, 1}, {30, 30}, {31, 30}, {1000, 30}, {UINT64_MAX, 30}};
    for (const auto& c : cases) EXPECT_EQ(effective_timeout_secs(c.given), c.used);
}

TEST(HttpNativeRules, ExtraHeadersInOrder) {
    auto a = get("192.168.1.5");
    EXPECT_TRUE(http_native_headers(a).empty());

    // An empty token still produces the header, so whether the token is set decides, not its
    // content; the token header always comes before Origin.
    a.token = "";
    a.origin = true;
    auto h = http_native_headers(a);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].name, "X-Session-Token");
    EXPECT_EQ(h[0].value, "");
    EXPECT_EQ(h[1].name, "Origin");
    EXPECT_EQ(h[1].value, "http://192.168.1.5");

    a.https_port = 8443;  // the scheme follows the transport; no port in the value
    EXPECT_EQ(http_native_headers(a)[1].value, "https://192.168.1.5");
}

// body_value trims surrounding white space, including a no-break space. What remains must be
// exactly one JSON value with finite numbers, nested at most 127 deep. Anything else, such as a
// BOM, bytes after a NUL, or a second value, comes back as {"raw": trimmed text}, and invalid
// UTF-8 comes out as U+FFFD. Keys dump sorted because nlohmann::json orders object members.
TEST(HttpNativeRules, BodyValue) {
    // 127 nested bracket pairs is the deepest that still parses; one more level turns the body
    // into raw text.
    const std::string deep127 = std::string(127, '[') + std::string(127, ']');
    const std::string deep128 = std::string(128, '[') + std::string(128, ']');
    struct Case {
        const char* what;
        std::string body;
        std::string dumped;
    } cases[] = {
        {"object with white space around", " \r\n{\"b\": 1, \"a\": [true, null]}\n ", R"({"a":[true,null],"b":1})"},
        {"null", "null", "null"},
        {"string", "\"x\"", R"("x")"},
        {"number", " 42 ", "42"},
        {"duplicate key keeps last", R"({"k":1,"k":2})", R"({"k":2})"},
        {"html", "\n<html><body>hi</body></html>\n", R"({"raw":"<html><body>hi</body></html>"})"},
        {"truncated", "[1, 2", R"({"raw":"[1, 2"})"},
        {"empty", "", R"({"raw":""})"},
        {"only white space", " \t\u00a0", R"({"raw":""})"},
        {"text after the value", "{} x", R"({"raw":"{} x"})"},
        {"text after a NUL byte", std::string("{\"a\":1}\0junk", 12), R"({"raw":"{\"a\":1}\u0000junk"})"},
        {"two values", "1 2", R"({"raw":"1 2"})"},
        {"byte-order mark", "\xEF\xBB\xBF{}", "{\"raw\":\"\xEF\xBB\xBF{}\"}"},
        {"invalid UTF-8", "ok\xFF", "{\"raw\":\"ok\xEF\xBF\xBD\"}"},
        {"nested 127", deep127, deep127},
        {"nested 128", deep128, R"({"raw":")" + deep128 + "\"}"},
        {"brackets in strings do not nest", "[\"" + std::string(200, '[') + "\"]", "[\"" + std::string(200, '[') + "\"]"},
        {"number out of range", "1e400", R"({"raw":"1e400"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(body_value(c.body).dump(), c.dumped) << c.what;
}

// Every plain answer carries status and body, and a Location header adds location with its
// surrounding spaces trimmed. A reply with no readable status line gives status 0 and an empty raw
// body rather than null.
TEST(HttpNative, PlainAnswers) {
    struct Case {
        const char* what;
        std::string reply;
        std::string answer;
    } cases[] = {
        {"json", answer_with("HTTP/1.0 200 OK", "", R"({"name":"m7","apiLevel":2})"),
         R"({"body":{"apiLevel":2,"name":"m7"},"status":200})"},
        {"json null", answer_with("HTTP/1.0 200 OK", "", "null"), R"({"body":null,"status":200})"},
        {"html", answer_with("HTTP/1.0 404 Not Found", "", " <h1>no</h1> "), R"({"body":{"raw":"<h1>no</h1>"},"status":404})"},
        {"truncated json", answer_with("HTTP/1.0 200 OK", "", "[1,"), R"({"body":{"raw":"[1,"},"status":200})"},
        {"empty body", answer_with("HTTP/1.0 204 No Content", "", ""), R"({"body":{"raw":""},"status":204})"},
        {"redirect", answer_with("HTTP/1.0 302 Found", "Location:  https://10.0.0.9:8443/login \r\n", ""),
         R"({"body":{"raw":""},"location":"https://10.0.0.9:8443/login","status":302})"},
        {"no head", "garbage", R"({"body":{"raw":""},"status":0})"},
    };
    for (const auto& c : cases) {
        auto fake = plain_controller(c.reply);
        auto args = get(fake.address(), std::nullopt, "ab:cd");  // a pin without httpsPort is ignored
        EXPECT_EQ(call(args).dump(), c.answer) << c.what;
    }
}

// The request must go out byte for byte. That means the HTTP/1.0 request line, then Host, Accept
// and Connection: close, then the token and Origin in that order, then Content-Type and a
// Content-Length of 16 for the 16-byte body.
TEST(HttpNative, PlainRequestText) {
    auto fake = plain_controller(answer_with("HTTP/1.0 200 OK", "", "{}"));
    auto args = get(fake.address());
    args.method = "POST";
    args.path = "/login";
    args.body_json = R"({"name":"admin"})";
    args.token = "t0k";
    args.origin = true;
    EXPECT_EQ(call(args).dump(), R"({"body":{},"status":200})");
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0], "POST /login HTTP/1.0\r\nHost: " + fake.address() +
                                      "\r\nAccept: application/json\r\nConnection: close\r\n"
                                      "X-Session-Token: t0k\r\nOrigin: http://" + fake.address() +
                                      "\r\nContent-Type: application/json\r\nContent-Length: 16\r\n\r\n"
                                      R"({"name":"admin"})");
}

TEST(HttpNative, PlainRefusedIsNullAndQuick) {
    // Nothing listens on port 80 of this address: null long before the longest time-out.
    auto start = Clock::now();
    auto args = get("127.203.113.9");
    args.timeout_secs = 30;
    EXPECT_TRUE(call(args).is_null());
    // 15 s is half of the 30 s time-out, so passing shows that the refusal ended the call, not the
    // clock.
    EXPECT_LT(Clock::now() - start, 15s);
}

TEST(HttpNative, TlsAnswersCarryThePin) {
    auto fake = tls_controller();
    // The fake certificate's fingerprint in the forms the tests use: as the command reports it, in
    // upper case, and with colons.
    const auto& id = fake.identity();

    // First contact: the presented fingerprint.
    EXPECT_EQ(call(get("127.0.0.1", fake.port())).dump(),
              R"({"body":{"apiLevel":2},"pin":")" + id.fingerprint + R"(","status":200})");
    // A matching pin in upper case comes back normalised.
    EXPECT_EQ(call(get("127.0.0.1", fake.port(), " " + id.fingerprint_upper)).dump(),
              R"({"body":{"apiLevel":2},"pin":")" + id.fingerprint + R"(","status":200})");

    // The request goes out whole, Host without the port, the connection still open.
    auto args = get("127.0.0.1", fake.port(), id.fingerprint);
    args.origin = true;
    args.body_json = "{}";
    call(args);
    // The fake keeps every request it received, so after the two earlier calls this call's request
    // is the third.
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2], "GET /dynamic/version HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n"
                           "Connection: close\r\nOrigin: https://127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: 2\r\n\r\n{}");
}

TEST(HttpNative, TlsPinMismatchSendsNothing) {
    auto fake = tls_controller();
    const auto& id = fake.identity();
    // A pin of 64 zeros and the colon-separated form of the real fingerprint both count as
    // mismatches. Each gives a null body, status 0 and the presented fingerprint under
    // pinMismatch, and the fake must receive no request at all.
    for (const std::string& pin : {std::string(64, '0'), id.fingerprint_colons}) {
        EXPECT_EQ(call(get("127.0.0.1", fake.port(), pin)).dump(),
                  R"({"body":null,"pinMismatch":")" + id.fingerprint + R"(","status":0})");
    }
    EXPECT_TRUE(fake.requests().empty());
}

// A server that completes the handshake and then closes still gets its pin reported, but with
// status 0 and an empty raw body, whereas a refused connection answers null.
TEST(HttpNative, TlsHandshakeThenClose) {
    auto fake = tls_controller("", FakeBehaviour::close_after_handshake);
    EXPECT_EQ(call(get("127.0.0.1", fake.port())).dump(),
              R"({"body":{"raw":""},"pin":")" + fake.identity().fingerprint + R"(","status":0})");
}

TEST(HttpNative, TlsWriteFailureIsNull) {
    // The controller hangs up after the handshake; a request larger than the socket buffers
    // then cannot be written.
    auto fake = tls_controller("", FakeBehaviour::close_after_handshake);
    auto args = get("127.0.0.1", fake.port());
    args.method = "POST";
    // 32 << 20 is 33554432 spaces, a body meant to be too large to be written to a peer that has
    // gone away.
    args.body_json = std::string(32 << 20, ' ');
    EXPECT_TRUE(call(args).is_null());
    EXPECT_EQ(controller_gates().lookup("127.0.0.1")->gate->free_slots(), 2u);
}

// A read that times out after the handshake is treated like an empty answer: status 0 with the
// pin, after at least the 1 s time-out.
TEST(HttpNative, TlsSilentControllerGivesStatusZero) {
    auto fake = tls_controller("", FakeBehaviour::hold);
    auto args = get("127.0.0.1", fake.port());
    args.timeout_secs = 1;
    auto start = Clock::now();
    EXPECT_EQ(call(args).dump(), R"({"body":{"raw":""},"pin":")" + fake.identity().fingerprint + R"(","status":0})");
    EXPECT_GE(Clock::now() - start, 1s);
    // The slot was held for the read and is free again.
    EXPECT_EQ(controller_gates().lookup("127.0.0.1")->gate->free_slots(), 2u);
}

// A fake serving a foreign_key certificate makes the call null even when its own fingerprint is
// given as the pin. The second call shows an address with a trailing space fails the same way.
TEST(HttpNative, TlsFailuresAreNull) {
    FakeControllerOptions o;
    o.cert = test::CertKind::foreign_key;
    FakeController foreign(o);
    EXPECT_TRUE(call(get("127.0.0.1", foreign.port(), foreign.identity().fingerprint)).is_null());
    EXPECT_TRUE(call(get("127.0.0.1 ", foreign.port())).is_null());  // not a TLS server name
}

TEST(HttpNative, TlsAnswerPacedInsideEveryTimeoutEndsAtTheCeiling) {
    // The simulator drips its app-info answer over HTTPS, one byte (one record) every 200 ms:
    // each 1 s read gets something, and the whole answer would take about 16 s.
    auto sim = test::ControllerSimulator::start({{test::own_loopback_address(3), "https=0", ""}});
    const auto& c = sim->controllers()[0];
    sim->control("POST", "/controllers/0/drip", R"({"paths":["/dynamic/appinfo"],"ms":200})");
    auto args = get(c.address, c.https_port);
    args.path = "/dynamic/appinfo";
    args.timeout_secs = 1;
    // The 1 s time-out is met on every read, yet the call must still stop at its ceiling: status
    // 200 with a raw body shows reading ended before the whole JSON arrived.
    const json answer = call(args);
    EXPECT_EQ(answer["status"], 200);
    EXPECT_TRUE(answer["body"].contains("raw")) << "read to the end of the drip: " << answer.dump();
    EXPECT_EQ(answer["pin"], c.fingerprint);
    EXPECT_EQ(controller_gates().lookup(c.address)->gate->free_slots(), 2u);
}

TEST(HttpNative, TlsWaitsForTheGateWithinItsTimeout) {
    // The gate is per address, whatever the port: two held links to 127.0.0.1 block the rest.
    FakeControllerOptions holding;
    holding.behaviour = FakeBehaviour::hold;
    FakeController held(holding);
    auto a = test::run_task(connect_pinned_tls("127.0.0.1", held.port(), std::nullopt, 5s));
    auto b = test::run_task(connect_pinned_tls("127.0.0.1", held.port(), std::nullopt, 5s));
    ASSERT_TRUE(std::holds_alternative<PinnedTlsStream>(a));
    ASSERT_TRUE(std::holds_alternative<PinnedTlsStream>(b));

    auto fake = tls_controller();
    // 0 means 1 s, not the 5 s of an absent time-out: measured beside a call that waits 5 s.
    auto waited = [&](std::optional<std::uint64_t> timeout) {
        auto args = get("127.0.0.1", fake.port());
        args.timeout_secs = timeout;
        const auto start = Clock::now();
        EXPECT_TRUE(call(args).is_null());
        return Clock::now() - start;
    };
    const auto five = waited(std::nullopt);
    EXPECT_GE(five, 5s);
    // Each short wait must last at least 1 s and end at least 2 s before the 5 s default, which
    // tells a time-out of 0 apart from an absent one.
    for (std::uint64_t timeout : {0, 1}) {
        const auto took = waited(timeout);
        EXPECT_GE(took, 1s) << timeout;
        EXPECT_LT(took, five - 2s) << timeout;
    }
    // No call got past the gate, so the second fake never accepted a connection.
    EXPECT_EQ(fake.accepted(), 0);
}

// 24 callers on their own threads, half with a pin and half without, share one fake that answers
// after 10 ms. Every call must succeed within its 20 s time-out, and the fake must never see more
// than two connections at once.
TEST(HttpNative, ManyCallersShareTwoSlots) {
    FakeControllerOptions o;
    o.reply = answer_with("HTTP/1.0 200 OK", "", "{}");
    o.reply_delay = 10ms;
    FakeController fake(o);
    constexpr int kCallers = 24;
    std::vector<std::future<json>> answers;
    for (int i = 0; i < kCallers; ++i) {
        answers.push_back(std::async(std::launch::async, [&, i] {
            auto args = get("127.0.0.1", fake.port(), i % 2 ? std::optional<std::string>(fake.identity().fingerprint)
                                                           : std::nullopt);
            args.timeout_secs = 20;
            return call(args);
        }));
    }
    for (auto& f : answers) {
        auto answer = f.get();
        ASSERT_TRUE(answer.is_object());
        EXPECT_EQ(answer["status"], 200);
    }
    EXPECT_EQ(fake.accepted(), kCallers);
    EXPECT_LE(fake.max_active(), 2);
}

}  // namespace
}  // namespace tessary
