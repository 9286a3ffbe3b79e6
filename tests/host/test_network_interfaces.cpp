#include "commands/external_program.hpp"
#include "commands/network_interfaces.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

namespace tessary {
namespace {

using namespace std::chrono_literals;

}  // namespace

void PrintTo(const NetworkInterfaceInfo& i, std::ostream* os) {
    *os << "{" << i.iface << ", " << i.address << ", " << i.subnet << ", " << i.ssid << ", " << i.wlan << "}";
}

namespace {

AdapterEntry v4(std::string name, std::string address) { return {std::move(name), AddressFamily::ipv4, std::move(address)}; }

struct FakePlatform {
    std::optional<std::vector<AdapterEntry>> entries;
    AdapterStatusMap statuses;
    std::map<std::string, std::string> ssids;  // missing: the reader "cannot read" it
    int status_reads = 0;
    std::vector<std::string> ssid_asked;

    AdapterPlatform platform() {
        return AdapterPlatform{
            [this] { return entries; },
            [this] {
                ++status_reads;
                return statuses;
            },
            nullptr,
            [this](const std::string& name) {
                ssid_asked.push_back(name);
                auto it = ssids.find(name);
                return it == ssids.end() ? name : it->second;
            }};
    }
};

std::vector<NetworkInterfaceInfo> collect(FakePlatform& fake) {
    AdapterStatusCache cache;
    return collect_network_interfaces(fake.platform(), cache, [] { return Clock::now(); });
}

TEST(NetworkInterfaces, FilterChainCases) {
    const struct {
        const char* what;
        std::vector<AdapterEntry> entries;
        AdapterStatusMap statuses;
        std::vector<std::string> listed;  // "iface address"
    } cases[] = {
        {"nothing", {}, {}, {}},
        {"only IPv6", {{"Ethernet", AddressFamily::ipv6, "fd00::1"}}, {}, {}},
        {"private ranges",
         {v4("A", "172.16.0.5"), v4("B", "172.31.255.254"), v4("C", "172.15.0.5"), v4("D", "172.32.0.1"),
          v4("E", "127.0.0.1"), v4("F", "169.254.10.1"), v4("G", "100.64.0.1"), v4("H", "10.1.2.3")},
         {},
         {"A 172.16.0.5", "B 172.31.255.254", "H 10.1.2.3"}},
        {"virtual names",
         {v4("vEthernet (Default Switch)", "10.0.0.1"), v4("Tunnel adapter", "10.0.0.2"),
          v4("TAP-Windows Adapter V9", "10.0.0.3"), v4("Ethernet 2", "10.0.0.4")},
         {},
         {"Ethernet 2 10.0.0.4"}},
        {"statuses, compared lower-cased, absent counts as up",
         {v4("Ethernet", "10.0.0.1"), v4("Ethernet 2", "10.0.0.2"), v4("Ethernet 3", "10.0.0.3")},
         {{"Ethernet 2", "disconnected"}, {"Ethernet 3", "up"}},
         {"Ethernet 10.0.0.1", "Ethernet 3 10.0.0.3"}},
        {"status lookup is by the name as enumerated", {v4("Ethernet", "10.0.0.1")}, {{"ethernet", "down"}},
         {"Ethernet 10.0.0.1"}},
        {"the later status line wins",
         {v4("Wi-Fi", "192.168.1.2")},
         parse_adapter_statuses("Wi-Fi|Up\nWi-Fi|Disabled\n"),
         {}},
        {"wired first, each group in enumeration order",
         {v4("Wi-Fi", "192.168.1.2"), v4("Ethernet", "192.168.2.2"), v4("Wi-Fi 2", "192.168.3.2"),
          v4("Ethernet 2", "192.168.4.2")},
         {},
         {"Ethernet 192.168.2.2", "Ethernet 2 192.168.4.2", "Wi-Fi 192.168.1.2", "Wi-Fi 2 192.168.3.2"}},
        {"two addresses on one adapter",
         {v4("Ethernet", "192.168.1.9"), {"Ethernet", AddressFamily::ipv6, "fe80::1"}, v4("Ethernet", "10.0.0.9")},
         {},
         {"Ethernet 192.168.1.9", "Ethernet 10.0.0.9"}},
        {"not four parts", {v4("Ethernet", "10.1.2"), v4("Ethernet", "10.1.2.3.4")}, {}, {}},
    };
    for (const auto& c : cases) {
        FakePlatform fake;
        fake.entries = c.entries;
        fake.statuses = c.statuses;
        std::vector<std::string> listed;
        for (const auto& info : collect(fake)) listed.push_back(info.iface + " " + info.address);
        EXPECT_EQ(listed, c.listed) << c.what;
    }
}

TEST(NetworkInterfaces, RecordFieldsAndWifi) {
    FakePlatform fake;
    fake.entries = {{v4("Wi-Fi", "192.168.1.7"), v4("WLAN 2", "10.0.0.7"), v4("Ethernet", "172.20.1.2")}};
    fake.ssids = {{"Wi-Fi", "Home"}};
    const auto list = collect(fake);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (NetworkInterfaceInfo{"Ethernet", "172.20.1.2", "172.20.1", "Ethernet", false}));
    EXPECT_EQ(list[1], (NetworkInterfaceInfo{"Wi-Fi", "192.168.1.7", "192.168.1", "Home", true}));
    // No SSID to be had: the adapter's name, still marked as Wi-Fi.
    EXPECT_EQ(list[2], (NetworkInterfaceInfo{"WLAN 2", "10.0.0.7", "10.0.0", "WLAN 2", true}));
    EXPECT_EQ(fake.ssid_asked, (std::vector<std::string>{"Wi-Fi", "WLAN 2"}));
    EXPECT_EQ(to_json(list[1]).dump(),
              R"({"iface":"Wi-Fi","address":"192.168.1.7","subnet":"192.168.1","ssid":"Home","wlan":true})");
}

TEST(NetworkInterfaces, ThePlatformsWirelessWordCountsAsWifi) {
    FakePlatform fake;
    fake.entries = {{v4("eth1", "10.0.0.1"), v4("eth0", "10.0.0.2")}};
    auto platform = fake.platform();
    platform.is_wireless = [](const std::string& name) { return name == "eth1"; };
    AdapterStatusCache cache;
    const auto list = collect_network_interfaces(platform, cache, [] { return Clock::now(); });
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].iface, "eth0");
    EXPECT_TRUE(list[1].wlan);
}

TEST(NetworkInterfaces, StatusesReadOnlyWhenAnEntryGetsThatFar) {
    FakePlatform fake;
    fake.entries = {{v4("VirtualBox Host-Only", "192.168.56.1"), v4("Ethernet", "8.8.8.8")}};
    EXPECT_TRUE(collect(fake).empty());
    EXPECT_EQ(fake.status_reads, 0);
    EXPECT_TRUE(fake.ssid_asked.empty());

    fake.entries = std::nullopt;  // the enumeration failed
    EXPECT_TRUE(collect(fake).empty());
    EXPECT_EQ(fake.status_reads, 0);
}

TEST(NetworkInterfaces, StatusCacheIsReusedFor15Seconds) {
    AdapterStatusCache cache;
    int reads = 0;
    AdapterStatusMap map;
    auto read = [&] {
        ++reads;
        return map;
    };
    const auto t0 = Clock::now();
    map = {};  // an empty map (the reader could not start) is kept too
    EXPECT_TRUE(cache.adapter_is_up("Ethernet", read, t0));
    map = {{"Ethernet", "disconnected"}};
    EXPECT_TRUE(cache.adapter_is_up("Ethernet", read, t0 + 14900ms));
    EXPECT_EQ(reads, 1);
    EXPECT_FALSE(cache.adapter_is_up("Ethernet", read, t0 + 15s));
    EXPECT_EQ(reads, 2);
    EXPECT_FALSE(cache.adapter_is_up("Ethernet", read, t0 + 29s));
    EXPECT_EQ(reads, 2);
    map = {};
    EXPECT_TRUE(cache.adapter_is_up("Ethernet", read, t0 + 31s));
    EXPECT_EQ(reads, 3);
}

TEST(NetworkInterfaces, AReaderThatThrowsLeavesEveryAdapterUp) {
    AdapterStatusCache cache;
    int reads = 0;
    auto failing = [&]() -> AdapterStatusMap {
        ++reads;
        throw std::runtime_error("reader failed");
    };
    EXPECT_THROW(cache.adapter_is_up("Ethernet", failing, Clock::now()), std::runtime_error);
    auto down = [&] { return AdapterStatusMap{{"Ethernet", "down"}}; };
    EXPECT_TRUE(cache.adapter_is_up("Ethernet", down, Clock::now() + 60s));
    EXPECT_EQ(reads, 1);
}

// Gives the calling thread a network namespace of its own (the rest of the process and the
// machine's own network stay untouched) and runs `ip` there with each of `setup`. Answers why
// it could not, or nothing.
std::string make_adapters(const std::vector<std::vector<std::string>>& setup) {
    if (::unshare(CLONE_NEWNET) != 0) return "cannot make a network namespace";
    const auto ip = find_program("ip", {"/usr/sbin", "/sbin"});
    if (!ip) return "ip (iproute2) is missing";
    for (const auto& args : setup) {
        if (!run_program(*ip, args)) return "ip " + args[0] + " " + args[1] + " failed";
    }
    return "";
}

// The kernel passes a peer's carrier on a moment later; waits for it, with a deadline far past
// what a busy machine takes (the listing that follows says what went wrong if it never comes).
void wait_until_up(const AdapterPlatform& platform, const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (platform.read_statuses()[name] != "up" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
}

// The Linux backend on adapters made for the test, inside a network namespace of this one thread.
TEST(NetworkInterfaces, LinuxAdaptersInAPrivateNamespace) {
    std::vector<NetworkInterfaceInfo> list;
    std::string failure;
    std::thread([&] {
        failure = make_adapters({
            {"link", "add", "eth9", "type", "veth", "peer", "name", "eth8"},
            {"addr", "add", "192.168.77.5/24", "dev", "eth9"},
            {"addr", "add", "10.9.9.9/8", "dev", "eth9"},
            {"addr", "add", "10.8.0.1/16", "dev", "eth8"},  // its adapter stays down
            {"link", "set", "eth9", "up"},
            {"link", "add", "wlan5", "type", "veth", "peer", "name", "wpeer"},
            {"addr", "add", "172.20.0.2/16", "dev", "wlan5"},
            {"link", "set", "wlan5", "up"},
            {"link", "set", "wpeer", "up"},
            {"link", "add", "vboxnet0", "type", "veth", "peer", "name", "vpeer"},
            {"addr", "add", "192.168.56.1/24", "dev", "vboxnet0"},
            {"link", "set", "vboxnet0", "up"},
            {"link", "set", "vpeer", "up"},
            // Docker's bridge, as on most Linux PCs: up, running and private, but not a network.
            {"link", "add", "docker0", "type", "veth", "peer", "name", "dpeer"},
            {"addr", "add", "172.17.0.1/16", "dev", "docker0"},
            {"link", "set", "docker0", "up"},
            {"link", "set", "dpeer", "up"},
            {"link", "set", "lo", "up"},
        });
        if (!failure.empty()) return;
        const auto platform = linux_adapter_platform();
        wait_until_up(platform, "wlan5");
        wait_until_up(platform, "docker0");
        // eth9 has no carrier while its peer is down, so the kernel does not report it running.
        AdapterStatusCache before;
        const auto first = collect_network_interfaces(platform, before, [] { return Clock::now(); });
        if (first.size() != 1 || first[0].iface != "wlan5") failure = "a down adapter was listed";
        const auto ip = find_program("ip", {"/usr/sbin", "/sbin"});
        run_program(*ip, {"addr", "flush", "dev", "eth8"});
        run_program(*ip, {"link", "set", "eth8", "up"});
        wait_until_up(platform, "eth9");
        AdapterStatusCache cache;
        list = collect_network_interfaces(platform, cache, [] { return Clock::now(); });
    }).join();
    ASSERT_EQ(failure, "");
    EXPECT_EQ(list, (std::vector<NetworkInterfaceInfo>{
                        {"eth9", "192.168.77.5", "192.168.77", "eth9", false},
                        {"eth9", "10.9.9.9", "10.9.9", "eth9", false},
                        // Wi-Fi by its name; without a readable network name the SSID is the adapter's.
                        {"wlan5", "172.20.0.2", "172.20.0", "wlan5", true},
                    }));
}

// Set in the copy of this test process that the test below starts inside its namespace.
constexpr const char* kAnswerOnly = "TESSARY_TEST_LISTING_ANSWER_ONLY";

// The command as the bridge answers it, from the whole process: the listing runs on the
// runtime's blocking pool, whose threads stay in the namespace they started in, so a copy of
// this test process is started inside a namespace with a Wi-Fi and a wired adapter and prints
// the command's answer.
TEST(NetworkInterfaces, TheCommandsAnswerInAPrivateNamespace) {
    if (std::getenv(kAnswerOnly)) {
        std::promise<nlohmann::ordered_json> answer;
        spawn_task(get_network_interfaces(), [&](std::exception_ptr e, nlohmann::ordered_json j) {
            EXPECT_FALSE(e);
            answer.set_value(std::move(j));
        });
        auto f = answer.get_future();
        ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
        std::cout << "answer: " << f.get().dump() << std::endl;
        return;
    }
    std::optional<std::string> output;
    std::string failure;
    std::thread([&] {
        // The Wi-Fi adapter comes first in the enumeration.
        failure = make_adapters({
            {"link", "add", "wlan5", "type", "veth", "peer", "name", "wpeer"},
            {"addr", "add", "172.20.0.2/16", "dev", "wlan5"},
            {"link", "add", "eth9", "type", "veth", "peer", "name", "eth8"},
            {"addr", "add", "192.168.77.5/24", "dev", "eth9"},
            {"addr", "add", "203.0.113.5/24", "dev", "eth9"},  // not private
            {"link", "set", "wlan5", "up"},
            {"link", "set", "wpeer", "up"},
            {"link", "set", "eth9", "up"},
            {"link", "set", "eth8", "up"},
            {"link", "set", "lo", "up"},
        });
        if (!failure.empty()) return;
        const auto platform = linux_adapter_platform();
        wait_until_up(platform, "wlan5");
        wait_until_up(platform, "eth9");
        const auto env = find_program("env");
        if (!env) {
            failure = "env is missing";
            return;
        }
        // Started from this thread, the copy lives in its namespace.
        const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
        output = run_program(*env, {std::string(kAnswerOnly) + "=1", self,
                                    "--gtest_filter=NetworkInterfaces.TheCommandsAnswerInAPrivateNamespace"},
                             60s);
    }).join();
    ASSERT_EQ(failure, "");
    ASSERT_TRUE(output) << "the copy of the test did not end";
    const std::string text = "\n" + *output, mark = "\nanswer: ";
    const auto at = text.find(mark);
    ASSERT_NE(at, std::string::npos) << *output;
    const auto from = at + mark.size();
    const auto line = text.substr(from, text.find('\n', from) - from);
    // Wired first; each record's keys in this order.
    EXPECT_EQ(line, R"([{"iface":"eth9","address":"192.168.77.5","subnet":"192.168.77","ssid":"eth9","wlan":false},)"
                    R"({"iface":"wlan5","address":"172.20.0.2","subnet":"172.20.0","ssid":"wlan5","wlan":true}])");
}

TEST(NetworkInterfaces, WifiCommandsAnswerEmptyText) {
    for (auto* command : {&get_wifi_ssid, &get_wifi_ip}) {
        std::promise<nlohmann::json> answer;
        spawn_task((*command)(), [&](std::exception_ptr, nlohmann::json j) { answer.set_value(std::move(j)); });
        auto f = answer.get_future();
        ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(f.get(), nlohmann::json(""));
    }
}

TEST(ExternalProgram, FindsOnlyExecutablesOnAbsolutePathDirectories) {
    EXPECT_TRUE(find_program("sh").has_value());
    EXPECT_EQ(find_program("no-such-program-tessary"), std::nullopt);
    EXPECT_EQ(find_program("bin/sh"), std::nullopt);
    EXPECT_EQ(find_program(""), std::nullopt);

    char dir_template[] = "/tmp/tessary-find-XXXXXX";
    const std::string dir = ::mkdtemp(dir_template);
    const std::string plain = dir + "/tessary-plain-file", tool = dir + "/tessary-tool";
    std::ofstream(plain) << "#!/bin/sh\n";
    std::ofstream(tool) << "#!/bin/sh\n";
    ::chmod(tool.c_str(), 0755);
    EXPECT_EQ(find_program("tessary-plain-file", {dir}), std::nullopt);  // not executable
    EXPECT_EQ(find_program("tessary-tool", {dir}), tool);
    EXPECT_EQ(find_program("tessary-tool", {"tmp"}), std::nullopt);       // relative folders are not searched
    std::filesystem::remove_all(dir);
}

TEST(ExternalProgram, RunsWithoutShellAndCapturesOnlyStdout) {
    const auto sh = find_program("sh");
    ASSERT_TRUE(sh);
    EXPECT_EQ(run_program(*sh, {"-c", "echo out; echo err >&2; exit 3"}), "out\n");
    // Standard input is empty: cat ends at once.
    EXPECT_EQ(run_program(*sh, {"-c", "cat; echo done"}), "done\n");
    // Arguments reach the program as they are, never through a shell.
    EXPECT_EQ(run_program(*sh, {"-c", "printf '%s' \"$0\"", "a b;$(x)"}), "a b;$(x)");
    EXPECT_EQ(run_program("/no/such/program", {}), std::nullopt);
}

TEST(ExternalProgram, AProgramThatHangsCountsAsNotStarted) {
    const auto sh = find_program("sh");
    ASSERT_TRUE(sh);
    const auto start = Clock::now();
    EXPECT_EQ(run_program(*sh, {"-c", "echo partial; exec sleep 30"}, 300ms), std::nullopt);
    EXPECT_EQ(run_program(*sh, {"-c", "exec 1>&-; exec sleep 30"}, 300ms), std::nullopt);
    EXPECT_LT(Clock::now() - start, 20s);  // either would run 30 s without the time-out
}

}  // namespace
}  // namespace tessary
