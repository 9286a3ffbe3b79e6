#include "commands/subnet_scan.hpp"
#include "support/fake_hosts.hpp"

#include <gtest/gtest.h>

#include <future>

namespace tessary {
namespace {

using namespace std::chrono_literals;
using test::FakeHosts;
using test::FakeReply;

// Each test owns its subnet of 127/8, so tests running side by side never share an address.
nlohmann::json scan(const std::string& subnet, int start, int end, std::uint16_t port, std::uint64_t timeout_ms) {
    std::promise<nlohmann::json> answer;
    spawn_task(scan_subnet(subnet, static_cast<std::uint8_t>(start), static_cast<std::uint8_t>(end), port, timeout_ms),
               [&](std::exception_ptr e, nlohmann::json j) {
                   EXPECT_FALSE(e);
                   answer.set_value(std::move(j));
               });
    auto f = answer.get_future();
    if (f.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "the sweep did not finish";
        std::abort();
    }
    return f.get();
}

const FakeReply kAcceptAndClose{"", std::chrono::milliseconds(0), false};

TEST(SocketAddressLiteral, ParsesIpv4AndPortOnly) {
    EXPECT_EQ(parse_socket_address_v4("192.168.1.20:80"),
              asio::ip::tcp::endpoint(asio::ip::make_address_v4("192.168.1.20"), 80));
    EXPECT_EQ(parse_socket_address_v4("0.0.0.255:65535")->port(), 65535);
    for (const char* bad : {"192.168.1.0.5:80", "192.168.1:80", "localhost:80", ".5:80", "1.2.3.4", "1.2.3.4:",
                            "1.2.3.256:80", "1.2.3.04:80", "1.2.3.4:65536", "1.2.3.4:+80", " 1.2.3.4:80",
                            "1.2.3.4:80 ", "[::1]:80", "1..3.4:80"}) {
        EXPECT_EQ(parse_socket_address_v4(bad), std::nullopt) << bad;
    }
}

TEST(SubnetScan, SortKeyRules) {
    const std::pair<const char*, int> cases[] = {
        {"192.168.1.20", 20}, {"1.2.3.+7", 7}, {"1.2.3.007", 7}, {"42", 42},  {"1.2.3.256", 0},
        {"1.2.3.x", 0},       {"1.2.3.", 0},   {"1.2.3.+", 0},   {"1.2.3.-1", 0},
    };
    for (const auto& [address, key] : cases) EXPECT_EQ(host_sort_key(address), key) << address;
}

TEST(SubnetScan, FindsAcceptingHostsInHostOrder) {
    FakeHosts hosts;
    const auto port = hosts.listen("127.0.10.7", 0, kAcceptAndClose);
    hosts.listen("127.0.10.3", port, FakeReply{"", 200ms, false});  // accepts, waits, closes
    hosts.listen("127.0.10.9", port, FakeReply{"", 0ms, true});     // accepts and never sends a byte
    const auto silent = hosts.listen_silent("127.0.10.12", port);   // the connect never completes
    ASSERT_EQ(silent, port);
    // The silent host costs the whole time-out; the others must connect within it even on a
    // busy machine.
    EXPECT_EQ(scan("127.0.10", 1, 20, port, 2000),
              nlohmann::json({"127.0.10.3", "127.0.10.7", "127.0.10.9"}));
}

TEST(SubnetScan, RangeEdges) {
    FakeHosts hosts;
    const auto port = hosts.listen("127.0.11.4", 0, kAcceptAndClose);
    hosts.listen("127.0.11.5", port, kAcceptAndClose);
    hosts.listen("127.0.11.10", port, kAcceptAndClose);

    EXPECT_EQ(scan("127.0.11", 10, 5, port, 500), nlohmann::json::array());
    EXPECT_EQ(hosts.total_accepted(), 0);

    // Hosts that accept answer at once, so a generous time-out costs nothing; it only keeps
    // a slow scheduler from losing the race against the timer.
    EXPECT_EQ(scan("127.0.11", 4, 4, port, 10000), nlohmann::json({"127.0.11.4"}));
    EXPECT_EQ(hosts.accepted_at_least("127.0.11.4", 1), 1);
    EXPECT_EQ(hosts.accepted("127.0.11.5"), 0);

    // The largest time-out still makes a deadline (no overflow) and finds the host.
    EXPECT_EQ(scan("127.0.11", 10, 10, port, UINT64_MAX), nlohmann::json({"127.0.11.10"}));
}

TEST(SubnetScan, WholeRangeIncludingZeroAnd255) {
    FakeHosts hosts;
    const auto port = hosts.listen("127.0.12.0", 0, kAcceptAndClose);
    nlohmann::json expected = nlohmann::json::array({"127.0.12.0"});
    for (int h = 1; h <= 255; ++h) {
        const std::string address = "127.0.12." + std::to_string(h);
        hosts.listen(address, port, kAcceptAndClose);
        expected.push_back(address);
    }
    EXPECT_EQ(scan("127.0.12", 0, 255, port, 10000), expected);
    for (const char* edge : {"127.0.12.0", "127.0.12.63", "127.0.12.64", "127.0.12.255"}) {
        EXPECT_EQ(hosts.accepted_at_least(edge, 1), 1) << edge;
    }
}

TEST(SubnetScan, AChunkStartsOnlyWhenTheWholeChunkBeforeItHasEnded) {
    // Host 0 never completes a connect, so the chunk 0 to 63 lasts its full time-out, and
    // host 64, first of the next chunk, is not tried before that.
    FakeHosts hosts;
    const auto port = hosts.listen("127.0.15.64", 0, kAcceptAndClose);
    ASSERT_EQ(hosts.listen_silent("127.0.15.0", port), port);
    const auto start = Clock::now();
    EXPECT_EQ(scan("127.0.15", 0, 64, port, 1500), nlohmann::json({"127.0.15.64"}));
    ASSERT_EQ(hosts.accepted_at_least("127.0.15.64", 1), 1);
    EXPECT_GE(*hosts.first_accept("127.0.15.64") - start, 1500ms);
}

TEST(SubnetScan, TargetsThatDoNotParseAreNeverTried) {
    FakeHosts hosts;
    const auto port = hosts.listen("127.0.13.1", 0, kAcceptAndClose);
    hosts.listen("127.0.13.5", port, kAcceptAndClose);
    for (const char* subnet : {"127.0.13.1", "127.0.13.", "", "localhost", "127.0.013"}) {
        EXPECT_EQ(scan(subnet, 0, 255, port, 500), nlohmann::json::array()) << subnet;
    }
    EXPECT_EQ(hosts.total_accepted(), 0);
}

TEST(SubnetScan, RefusedHostsAndAZeroTimeoutEndQuickly) {
    // Nothing listens on 127.0.14: every attempt is refused at once. Four chunks that each
    // waited out their 10 s would take 40 s.
    const auto start = Clock::now();
    EXPECT_EQ(scan("127.0.14", 0, 255, 9, 10000), nlohmann::json::array());
    EXPECT_LT(Clock::now() - start, 20s);

    FakeHosts hosts;
    const auto port = hosts.listen_silent("127.0.14.200", 0);
    EXPECT_EQ(scan("127.0.14", 200, 200, port, 0), nlohmann::json::array());
}

}  // namespace
}  // namespace tessary
