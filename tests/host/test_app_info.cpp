/*
 * Tests the app-info fetch, the subnet sweep and the JSON body parser they share, using fake HTTP
 * hosts on loopback addresses. FakeHosts binds a listener for each address. The first listen,
 * given port 0, returns a port that every later host reuses. run_task drives a coroutine to its
 * result. Results are compared through dump() as well, so both the members and their name order
 * must match.
 */
#include "commands/app_info.hpp"
#include "support/fake_hosts.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

namespace tessary {
namespace {

using namespace std::chrono_literals;
using test::FakeHosts;
using test::FakeReply;
using test::http_reply;
using test::run_task;
using nlohmann::json;

// The members are deliberately out of name order, so a fetched record's dump shows that parsing
// reorders them ("a" before "b").
const std::string kRecord = R"({"cName":"M7 Hall","status":"ok","b":1,"a":2.5})";

// Wraps an HTTP reply of the given status and body, which the fake host sends after the optional
// delay (none by default).
FakeReply answer(int status, const std::string& body, std::chrono::milliseconds delay = 0ms) {
    return FakeReply{http_reply(status, body), delay};
}

TEST(JsonBody, OneDocumentOnly) {
    // Whitespace around the document is allowed, and nested objects come back sorted by name at
    // every level.
    EXPECT_EQ(parse_json_body(R"( {"b":1,"a":{"d":1,"c":2}} )")->dump(), R"({"a":{"c":2,"d":1},"b":1})");
    // A duplicate key keeps its last value.
    EXPECT_EQ(parse_json_body(R"({"a":1,"a":2})")->dump(), R"({"a":2})");
    // A literal null is a parsed document (json null), not nullopt, which means no document at
    // all.
    EXPECT_EQ(parse_json_body("null"), json(nullptr));
    // One hundred and one nested arrays are still accepted; size 1 counts the single inner array
    // of the outer one.
    EXPECT_EQ(parse_json_body("[" + std::string(100, '[') + std::string(100, ']') + "]")->size(), 1u);
    // Refused inputs: empty or blank text, a three-byte prefix before {}, trailing text or a
    // second document, an embedded NUL (the length arguments keep it), a byte that is not UTF-8
    // inside a string, HTML, and nesting 100000 or 300 deep.
    for (std::string bad : {std::string(""), std::string(" "), std::string("\xEF\xBB\xBF{}"), std::string("{} x"),
                            std::string("{}{}"), std::string("{}\0x", 4), std::string("1\0", 2), std::string("\"\xFF\""), std::string("<html></html>"),
                            std::string(100000, '['), std::string(300, '[') + std::string(300, ']')}) {
        // Only the first 20 characters are printed, because some inputs are 100000 bytes long.
        EXPECT_EQ(parse_json_body(bad), std::nullopt) << bad.substr(0, 20);
    }
    // Brackets inside strings are not nesting.
    EXPECT_TRUE(parse_json_body("[\"" + std::string(1000, '[') + "\\\"\"]"));
}

TEST(AppInfo, FetchAndSweepOverOneSubnetOfControllers) {
    FakeHosts hosts;
    const std::string net = "127.0.20.";
    // Host 1 answers 300 ms late, after host 10, yet the sweep must still list it first, so the
    // sweep's order follows host numbers, not arrival.
    const auto port = hosts.listen(net + "1", 0, answer(200, kRecord, 300ms));  // answers after host 10
    // Each case gives a host's reply, the fetch result it should yield and whether the sweep keeps
    // it. The cases show that any 2xx status with a parsed body is fetched as is, arrays and
    // numbers included. The sweep keeps only objects whose cName is a string, even an empty one.
    const struct {
        int host;
        FakeReply reply;
        json fetched;   // fetch_app_info_native's answer
        bool in_sweep;  // with ip set
    } cases[] = {
        {1, {}, json::parse(kRecord), true},
        {2, answer(404, kRecord), nullptr, false},
        {3, FakeReply{"HTTP/1.0 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n"}, nullptr, false},
        {4, answer(500, kRecord), nullptr, false},
        {5, answer(200, "<html>M7</html>"), nullptr, false},
        {6, answer(200, R"([{"cName":"M7"}])"), json::parse(R"([{"cName":"M7"}])"), false},
        {7, answer(200, "42"), 42, false},
        {8, answer(200, "null"), nullptr, false},
        {9, answer(200, R"({"cName":null})"), json::parse(R"({"cName":null})"), false},
        {10, answer(200, R"({"ip":"10.9.9.9","cName":"Own ip"})"), json::parse(R"({"ip":"10.9.9.9","cName":"Own ip"})"),
         true},
        {11, answer(201, R"({"cName":""})"), json::parse(R"({"cName":""})"), true},
        {12, answer(200, R"({"cName":5})"), json::parse(R"({"cName":5})"), false},
        {13, answer(200, R"({"cName":{}})"), json::parse(R"({"cName":{}})"), false},
        {14, answer(200, R"({"name":"M7"})"), json::parse(R"({"name":"M7"})"), false},
        {15, answer(200, ""), nullptr, false},
        {16, answer(299, R"({"cName":"Edge"})"), json::parse(R"({"cName":"Edge"})"), true},
        {17, FakeReply{"garbage"}, nullptr, false},
        {18, {}, nullptr, false},  // nobody listens
        {200, answer(200, R"({"cName":"Far"})"), json::parse(R"({"cName":"Far"})"), true},
        {254, answer(200, R"({"cName":"Last"})"), json::parse(R"({"cName":"Last"})"), true},
    };
    for (const auto& c : cases) {
        // Host 1 is already listening, and host 18 gets no listener, so connections to it are
        // refused.
        if (c.host != 1 && c.host != 18) hosts.listen(net + std::to_string(c.host), port, c.reply);
    }
    // Hosts 0 and 255 offer a valid record; their accept counts below prove the sweep never asks
    // them.
    for (const char* never : {"0", "255"}) hosts.listen(net + never, port, answer(200, R"({"cName":"No"})"));

    json expected_sweep = json::array();
    for (const auto& c : cases) {
        const std::string address = net + std::to_string(c.host);
        const json fetched = run_task(fetch_app_info_native(address, port));
        EXPECT_EQ(fetched, c.fetched) << address;
        EXPECT_EQ(fetched.dump(), c.fetched.dump()) << address;  // member order by name
        if (c.in_sweep) {
            // A sweep entry is the fetched record with "ip" set to the probed address, overwriting
            // host 10's own "ip".
            json record = c.fetched;
            record["ip"] = address;
            expected_sweep.push_back(record);
        }
    }
    // The sweep takes the first three octets without a trailing dot.
    EXPECT_EQ(run_task(scan_http_native("127.0.20", port)).dump(), expected_sweep.dump());
    EXPECT_EQ(hosts.accepted(net + "0"), 0);
    EXPECT_EQ(hosts.accepted(net + "255"), 0);
    EXPECT_EQ(hosts.accepted(net + "254"), 2);  // one fetch, one sweep probe
}

TEST(AppInfo, SweepRunsEachBatchOfFifteenAtOnce) {
    FakeHosts hosts;
    const std::string net = "127.0.21.";
    // Hosts 1 to 15 answer only while all fifteen are connected at the same time.
    FakeReply together = answer(200, R"({"cName":"B1"})");
    // Each of these replies is held back until fifteen connections are open at the same time, so
    // the probes must run together.
    together.answer_when_open = 15;
    const auto port = hosts.listen(net + "1", 0, together);
    for (int h = 2; h <= 15; ++h) hosts.listen(net + std::to_string(h), port, together);
    hosts.listen(net + "16", port, answer(200, R"({"cName":"B2"})"));
    hosts.listen(net + "241", port, answer(200, R"({"cName":"B17"})"));

    const json sweep = run_task(scan_http_native("127.0.21", port));
    ASSERT_EQ(sweep.size(), 17u);
    // Entries 0 to 14 are hosts 1 to 15, in host order.
    for (int h = 1; h <= 15; ++h) EXPECT_EQ(sweep[static_cast<std::size_t>(h - 1)]["ip"], net + std::to_string(h));
    EXPECT_EQ(sweep[15]["cName"], "B2");
    // Sixteen batches of fifteen cover hosts 1 to 240, so host 241 is probed in the seventeenth
    // batch.
    EXPECT_EQ(sweep[16]["ip"], net + "241");
    // Host 16 is asked only after every probe of the first batch has ended.
    EXPECT_EQ(hosts.max_open(), 15);
}

TEST(AppInfo, SweepOfAnEmptySubnetWaitsForNoTimeOut) {
    FakeHosts hosts;
    // Only host 255, which a sweep never asks, listens: everyone else refuses at once.
    const auto port = hosts.listen("127.0.22.255", 0, answer(200, R"({"cName":"No"})"));
    const auto start = Clock::now();
    // An empty subnet gives an empty array, not null.
    EXPECT_EQ(run_task(scan_http_native("127.0.22", port)), json::array());
    // Seventeen batches that each waited out a probe's 3 s would take 51 s.
    EXPECT_LT(Clock::now() - start, 25s);
    // No accept at all shows that host 255 was skipped.
    EXPECT_EQ(hosts.total_accepted(), 0);
}

TEST(AppInfo, ADrippingHostIsLeftOutAndTheSweepGoesOn) {
    // A 200 head, then one body byte every 200 ms: each read of the 3 s probe gets a byte in
    // time, and read whole (after 30 s) the body would be a controller's record.
    const std::string body = std::string(134, ' ') + R"({"cName":"Drip"})";
    FakeHosts hosts;
    const std::string net = "127.0.24.";
    const auto port = hosts.listen(net + "1", 0, answer(200, R"({"cName":"Hall"})"));
    // The head announces the full body length, so the reader keeps waiting for more bytes.
    FakeReply drip{"HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"};
    drip.drip = body;
    drip.drip_every = 200ms;
    hosts.listen(net + "2", port, drip);
    hosts.listen(net + "16", port, answer(200, R"({"cName":"Next batch"})"));

    // Host 2 is missing while host 16 of the next batch is present, so the probe's limit covers
    // the whole exchange, not each read.
    const json sweep = run_task(scan_http_native("127.0.24", port));
    EXPECT_EQ(sweep.dump(), json::parse(R"([{"cName":"Hall","ip":"127.0.24.1"},{"cName":"Next batch","ip":"127.0.24.16"}])").dump());
    // Host 2 was connected once and not retried.
    EXPECT_EQ(hosts.accepted(net + "2"), 1);
}

TEST(AppInfo, TheProductPortIs80) {
    FakeHosts hosts;
    hosts.listen("127.0.23.7", 80, answer(200, R"({"cName":"On 80"})"));
    // With no port argument the fetch goes to port 80.
    EXPECT_EQ(run_task(fetch_app_info_native("127.0.23.7")), json::parse(R"({"cName":"On 80"})"));
}

}  // namespace
}  // namespace tessary
