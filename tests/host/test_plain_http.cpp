#include "commands/plain_http.hpp"

#include "support/fake_hosts.hpp"
#include "support/fake_tcp_server.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <string>

namespace tessary {
namespace {

using namespace std::chrono_literals;
using test::FakeServerOptions;
using test::FakeTcpServer;
using test::Script;

// Where an answer must come without waiting for the time-out, the time-out is far beyond any
// slowness of a busy machine and the bound far below the time-out; the fakes hold their side
// open for longer than both.
constexpr std::uint64_t kLongTimeoutSecs = 60;
constexpr auto kWellBeforeTheTimeout = 20s;
constexpr auto kHoldLonger = 90s;

struct Outcome {
    std::optional<ParsedResponse> response;
    Clock::duration took;
};

Outcome exchange(std::uint16_t port, std::uint64_t timeout_secs, std::string address = "127.0.0.1",
                 std::string path = "/dynamic/appinfo", std::string method = "GET", ExtraHeaders headers = {},
                 std::optional<std::string> body = std::nullopt) {
    const auto start = Clock::now();
    auto response = test::run_task(plain_http_exchange(std::move(address), std::move(path), std::move(method),
                                                       std::move(headers), std::move(body), timeout_secs, port),
                                   100s);
    return {std::move(response), Clock::now() - start};
}

const std::string kOk = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}";

TEST(PlainHttp, SendsExactRequestAndHalfClosesBeforeReading) {
    // The fake answers only after it has read the end of the request stream.
    FakeTcpServer server(Script().read_to_end().write(kOk), {.time_limit = kHoldLonger});
    auto out = exchange(server.port(), kLongTimeoutSecs, "127.0.0.1", "/login", "POST",
                        {{"X-Session-Token", "t0k"}, {"Origin", "http://127.0.0.1"}}, R"({"name":"admin"})");
    ASSERT_TRUE(out.response);
    EXPECT_EQ(out.response->status, 200);
    EXPECT_EQ(out.response->body, "{}");
    EXPECT_LT(out.took, kWellBeforeTheTimeout);
    ASSERT_TRUE(server.wait_done());
    EXPECT_EQ(server.received(0),
              "POST /login HTTP/1.0\r\n"
              "Host: 127.0.0.1\r\n"
              "Accept: application/json\r\n"
              "Connection: close\r\n"
              "X-Session-Token: t0k\r\n"
              "Origin: http://127.0.0.1\r\n"
              "Content-Type: application/json\r\n"
              "Content-Length: 16\r\n"
              "\r\n"
              R"({"name":"admin"})");
}

TEST(PlainHttp, SilenceGivesStatusZeroAfterTheTimeout) {
    FakeTcpServer server(Script().read_request().hold(), {.time_limit = kHoldLonger});
    auto out = exchange(server.port(), 1);
    ASSERT_TRUE(out.response) << "a silent controller still yields an answer";
    EXPECT_EQ(*out.response, ParsedResponse{});
    EXPECT_GE(out.took, 900ms);
    EXPECT_LT(out.took, kWellBeforeTheTimeout);
}

TEST(PlainHttp, AnnouncedLengthOnAnOpenConnectionReturnsAtOnce) {
    FakeTcpServer server(Script().read_request().write("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhel").sleep(200ms)
                             .write("lo").hold(), {.time_limit = kHoldLonger});
    auto out = exchange(server.port(), kLongTimeoutSecs);
    ASSERT_TRUE(out.response);
    EXPECT_EQ(out.response->status, 200);
    EXPECT_EQ(out.response->body, "hello");
    EXPECT_LT(out.took, kWellBeforeTheTimeout);
}

TEST(PlainHttp, AnswerWithoutLengthEndsOneTimeoutAfterItsLastByte) {
    // The pause is well within the 3 s time-out, so a slow machine cannot end the read there.
    FakeTcpServer server(
        Script().read_request().write("HTTP/1.0 200 OK\r\n\r\nab").sleep(600ms).write("cd").hold(),
        {.time_limit = kHoldLonger});
    auto out = exchange(server.port(), 3);
    ASSERT_TRUE(out.response);
    EXPECT_EQ(out.response->status, 200);
    EXPECT_EQ(out.response->body, "abcd");
    EXPECT_GE(out.took, 3500ms);  // 600 ms to the last byte, then a full time-out
    EXPECT_LT(out.took, kWellBeforeTheTimeout);
}

TEST(PlainHttp, EachReadHasItsOwnTimeout) {
    // 4 s to the head, 4 s more to the rest: each wait fits in a 6 s time-out per read, with
    // room for a slow machine, and both together do not.
    FakeTcpServer server(Script()
                             .read_request()
                             .sleep(4s)
                             .write("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nab")
                             .sleep(4s)
                             .write("cd")
                             .hold(),
                         {.time_limit = kHoldLonger});
    auto out = exchange(server.port(), 6);
    ASSERT_TRUE(out.response);
    EXPECT_EQ(out.response->status, 200);
    EXPECT_EQ(out.response->body, "abcd");
}

TEST(PlainHttp, AnAnswerPacedInsideEveryTimeoutEndsAtTheCeiling) {
    // One byte every 200 ms keeps each 1 s read alive; read whole, the drip would take 20 s
    // and end in a valid body.
    const std::string body = std::string(84, ' ') + R"({"cName":"Drip"})";
    test::FakeHosts hosts;
    test::FakeReply drip;
    drip.bytes = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    drip.drip = body;
    drip.drip_every = 200ms;
    const auto port = hosts.listen("127.0.0.1", 0, drip);

    auto out = exchange(port, 1);
    ASSERT_TRUE(out.response) << "what arrived is still parsed";
    EXPECT_EQ(out.response->status, 200);
    EXPECT_LT(out.response->body.size(), body.size()) << "the drip was read to its end";
    EXPECT_GE(out.took, std::chrono::seconds(kExchangeCeilingTimeouts)) << "the ceiling is four time-outs";
}

TEST(PlainHttp, HugeTimeoutMeansNoDeadlineNotAPastOne) {
    FakeTcpServer server(Script().read_request().sleep(300ms).write(kOk));
    auto out = exchange(server.port(), std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(out.response);
    EXPECT_EQ(out.response->status, 200);
}

TEST(PlainHttp, WhatArrivedBeforeTheStreamEndsIsParsed) {
    struct {
        const char* name;
        std::string answer;
        std::uint16_t status;
        std::string body;
    } cases[] = {
        {"head only", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n", 200, ""},
        {"short body", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc", 200, "abc"},
        {"no length", "HTTP/1.0 404 Not Found\r\nLocation: /x\r\n\r\nnope", 404, "nope"},
        {"head cut short", "HTTP/1.0 200 OK\r\nContent-Le", 0, ""},
        {"garbage", "\xFF\xFE garbage", 0, ""},
    };
    for (const auto& c : cases) {
        FakeTcpServer server(Script().read_request().write(c.answer));  // then closes
        auto out = exchange(server.port(), kLongTimeoutSecs);
        ASSERT_TRUE(out.response) << c.name;
        EXPECT_EQ(out.response->status, c.status) << c.name;
        EXPECT_EQ(out.response->body, c.body) << c.name;
        EXPECT_LT(out.took, kWellBeforeTheTimeout) << c.name;
    }
}

TEST(PlainHttp, ReadingStopsPastTheCap) {
    const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    FakeTcpServer server(Script().read_request().write(head + std::string(200000, 'x')).hold(),
                         {.time_limit = kHoldLonger});
    auto out = exchange(server.port(), kLongTimeoutSecs);
    ASSERT_TRUE(out.response);
    EXPECT_EQ(out.response->status, 200);
    const std::size_t parsed = head.size() + out.response->body.size();
    EXPECT_GT(parsed, kResponseCap);
    EXPECT_LE(parsed, kResponseCap + kReadSize);
    EXPECT_LT(out.took, kWellBeforeTheTimeout) << "stopped by the cap, not by the time-out";
}

TEST(PlainHttp, ResetAfterTheWriteGivesStatusZero) {
    FakeTcpServer server(Script().read_request().reset());
    auto out = exchange(server.port(), kLongTimeoutSecs);
    ASSERT_TRUE(out.response) << "the request was sent, so there is an answer";
    EXPECT_EQ(*out.response, ParsedResponse{});
    EXPECT_LT(out.took, kWellBeforeTheTimeout);
}

TEST(PlainHttp, FailedWriteGivesNothing) {
    // A request far larger than the socket buffers, to a controller that reads none of it
    // and then resets: the write fails, so no request was sent.
    FakeTcpServer server(Script().sleep(300ms).reset());
    auto out = exchange(server.port(), kLongTimeoutSecs, "127.0.0.1", "/apcon", "POST", {},
                        std::string(32 << 20, 'x'));
    EXPECT_FALSE(out.response);
    EXPECT_LT(out.took, kWellBeforeTheTimeout);
}

TEST(PlainHttp, AWriteThatNobodyTakesEndsAtTheCeiling) {
    // The host accepts and then reads nothing for a minute; a request far larger than the
    // socket buffers waits for it. Only the exchange's ceiling (or the task's bound) ends that.
    test::FakeHosts hosts;
    test::FakeReply deaf;
    deaf.read_request = false;
    deaf.delay = 60s;
    const auto port = hosts.listen("127.0.0.1", 0, deaf);
    auto out = exchange(port, 1, "127.0.0.1", "/apcon", "POST", {}, std::string(32 << 20, 'x'));
    EXPECT_FALSE(out.response) << "the request was never sent whole";
    EXPECT_GE(out.took, std::chrono::seconds(kExchangeCeilingTimeouts));
}

TEST(PlainHttp, RefusedPortGivesNothingBeforeTheTimeout) {
    test::RefusingPort refusing;
    auto out = exchange(refusing.port(), kLongTimeoutSecs);
    EXPECT_FALSE(out.response);
    EXPECT_LT(out.took, kWellBeforeTheTimeout);
}

TEST(PlainHttp, EmptyAddressGivesNothing) {
    auto out = exchange(80, kLongTimeoutSecs, "");
    EXPECT_FALSE(out.response);
    EXPECT_LT(out.took, kWellBeforeTheTimeout);
}

TEST(PlainHttp, AddressWithANulInsideConnectsNowhere) {
    // The C library would read only "127.0.0.1" and send the whole text as Host.
    FakeTcpServer server(Script().read_request().write(kOk), {.time_limit = 5s});
    auto out = exchange(server.port(), kLongTimeoutSecs, std::string("127.0.0.1\0evil.example", 22));
    EXPECT_FALSE(out.response);
    EXPECT_LT(out.took, kWellBeforeTheTimeout);
    EXPECT_EQ(server.accepted(), 0u);
}

TEST(PlainHttp, HostNameIsResolvedAndSentWithoutPort) {
    FakeTcpServer server(Script().read_request().write(kOk));
    auto out = exchange(server.port(), 5, "localhost");
    ASSERT_TRUE(out.response);
    EXPECT_EQ(out.response->status, 200);
    ASSERT_TRUE(server.wait_done());
    EXPECT_EQ(server.received(0).rfind("GET /dynamic/appinfo HTTP/1.0\r\nHost: localhost\r\n", 0), 0u);
}

// A listener whose accept queue is full drops further connection attempts, so a connect to it
// hangs: only the connect deadline ends it.
TEST(PlainHttp, ConnectDeadlineEndsAHangingConnect) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof sa;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);

    // Fill the queue with connections nobody accepts.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fillers.push_back(fd);
    }
    pollfd first{fillers[0], POLLOUT, 0};
    ::poll(&first, 1, 2000);

    auto out = exchange(ntohs(sa.sin_port), 1);
    for (int fd : fillers) ::close(fd);
    ::close(listener);
    EXPECT_FALSE(out.response);
    EXPECT_GE(out.took, 900ms);
    EXPECT_LT(out.took, kWellBeforeTheTimeout);
}

TEST(PlainHttp, UsesPort80ByDefault) {
    // Port 80 on some loopback address of our own; other suites may hold 127.0.0.1:80.
    std::unique_ptr<FakeTcpServer> server;
    std::string address;
    for (int host = 1; host < 40 && !server; ++host) {
        address = "127.0.80." + std::to_string(host);
        try {
            server = std::make_unique<FakeTcpServer>(Script().read_request().write(kOk),
                                                     FakeServerOptions{.address = address, .port = 80});
        } catch (const std::system_error&) {
        }
    }
    ASSERT_TRUE(server) << "could not bind port 80 on 127.0.80.x";
    auto response =
        test::run_task(plain_http_exchange(address, "/dynamic/appinfo", "GET", {}, std::nullopt, 5), 30s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
}

}  // namespace
}  // namespace tessary
