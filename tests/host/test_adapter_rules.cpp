/*
 * Tests, through fixed tables, the rules that sort network adapters into private, virtual and
 * Wi-Fi ones, and the parsers for PowerShell adapter status lines, netsh interface blocks and iw
 * link output. Each table row names an input and its expected result, and the input is printed
 * when an expectation fails.
 */
#include "commands/adapter_rules.hpp"

#include <gtest/gtest.h>

namespace tessary {
namespace {

// Only 10/8, 172.16–172.31 and 192.168 count as private. Loopback, link-local and 100.64 are not.
// The "172.+16" and "172.016" rows expect the second octet to be accepted with a leading plus or
// zero.
TEST(AdapterRules, PrivateIpv4) {
    const std::pair<const char*, bool> cases[] = {
        {"10.0.0.1", true},        {"192.168.1.5", true},     {"172.16.0.5", true},   {"172.31.255.254", true},
        {"172.15.0.5", false},     {"172.32.0.1", false},     {"127.0.0.1", false},   {"169.254.10.1", false},
        {"100.64.0.1", false},     {"0.0.0.0", false},        {"8.8.8.8", false},     {"172.x.0.1", false},
        {"172.+16.0.1", true},     {"172.016.0.1", true},     {"172.", false},        {"192.169.0.1", false},
    };
    for (const auto& [address, expected] : cases) EXPECT_EQ(is_private_ipv4(address), expected) << address;
}

TEST(AdapterRules, VirtualAndWifiNames) {
    const char* virtual_names[] = {"vethernet (default switch)", "tunnel adapter", "tap-windows adapter v9",
                                   "vmware network adapter vmnet8", "virtualbox host-only", "bluetooth network",
                                   "tailscale", "nordvpn", "isatap.{x}", "6to4 adapter", "teredo tunneling"};
    // These names are already lower case, as after unicode_lower.
    for (const char* n : virtual_names) EXPECT_TRUE(is_virtual_adapter(n)) << n;
    // "my tun" expects that a fragment appearing later in the name does not mark an adapter as
    // virtual.
    for (const char* n : {"ethernet 2", "ethernet", "wi-fi", "my tun", "eth0"}) EXPECT_FALSE(is_virtual_adapter(n)) << n;

    // Linux kernel names: container and VM bridges, veth/tap pairs, tunnels and VPN links.
    const char* linux_virtual[] = {"docker0", "br-3f2a9c1d7e44", "virbr0", "virbr0-nic", "veth5e1a2b3", "vnet0",
                                   "tun0", "tap0", "wg0", "ztabcdef12", "tailscale0", "lxcbr0", "lxdbr0",
                                   "vboxnet0", "vmnet1", "podman0", "cni0", "flannel.1", "vxlan.calico"};
    for (const char* n : linux_virtual) EXPECT_TRUE(is_virtual_adapter(n)) << n;
    // Real networks, also a bridge of the user's own and names that only contain a fragment.
    for (const char* n : {"eth0", "enp3s0", "eno1", "br0", "bond0", "wlp2s0", "wlan0", "em1", "usb0", "my docker",
                          "ens-wg"}) {
        // "br0" and "bond0" are bridges of the user's own. "my docker" and "ens-wg" hold a virtual
        // fragment that is not at the start of the name, and both are expected to count as real.
        EXPECT_FALSE(is_virtual_adapter(n)) << n;
    }

    // "airport" and "en0" count as Wi-Fi as well as the wl-style kernel names.
    for (const char* n : {"wi-fi", "wifi 2", "wlan0", "wlp2s0", "wireless network", "airport", "en0"})
        EXPECT_TRUE(is_wifi_adapter(n)) << n;
    // "my wl" expects the fragment to be needed at the start of the name.
    for (const char* n : {"ethernet", "eth0", "my wl", "enp3s0"}) EXPECT_FALSE(is_wifi_adapter(n)) << n;
}

TEST(AdapterRules, UnicodeLowerReachesTheAsciiFragments) {
    EXPECT_EQ(unicode_lower("Wi-Fi ÄÖ"), "wi-fi äö");
    // The Kelvin sign lowers to ASCII k, so the ASCII fragment "loopback" can match it.
    EXPECT_EQ(unicode_lower("LOOPBAC\u212A"), "loopback");  // Kelvin sign
    EXPECT_EQ(unicode_lower("\u0130"), "i\u0307");
    // A byte that is not valid UTF-8 passes through unchanged while the letters around it are
    // still lowered.
    EXPECT_EQ(unicode_lower("a\xFF" "B"), "a\xFF" "b");
}

TEST(AdapterRules, PowerShellStatusLines) {
    // Rows cover a leading-space key, a line without a bar that is skipped, a repeated key, a
    // padded value and an invalid byte.
    const auto map = parse_adapter_statuses(
        "  Ethernet|Up\r\n"
        "Wi-Fi|Up\r\n"
        "garbage without bar\r\n"
        "Wi-Fi|  Disabled  \r\n"
        "Ethernet 2 |Disconnected\n"
        "\xFF|Up");
    EXPECT_EQ(map.at("Ethernet"), "up");
    EXPECT_EQ(map.at("Wi-Fi"), "disabled");       // the later line wins
    EXPECT_EQ(map.at("Ethernet 2 "), "disconnected");  // the key is not trimmed again
    // The invalid byte in a key is replaced by U+FFFD.
    EXPECT_EQ(map.at("\uFFFD"), "up");
    // Four keys: Ethernet, Wi-Fi, "Ethernet 2 " and U+FFFD; the line without a bar adds none.
    EXPECT_EQ(map.size(), 4u);
    EXPECT_TRUE(parse_adapter_statuses("").empty());
}

TEST(AdapterRules, NetshSsidSearch) {
    const std::string two_blocks =
        "There are 2 interfaces on the system:\r\n"
        "\r\n"
        "    Name                   : Wi-Fi\r\n"
        "    State                  : connected\r\n"
        "    SSID                   : Home:5G\r\n"
        "    BSSID                  : aa:bb:cc:dd:ee:ff\r\n"
        "\r\n"
        "    Name                   : Wi-Fi 2\r\n"
        "    SSID                   : \r\n";
    const struct {
        const char* what;
        std::string output;
        std::string adapter;
        std::optional<std::string> ssid;
    } cases[] = {
        {"value cut at its first colon", two_blocks, "Wi-Fi", "Home"},
        {"empty value", two_blocks, "Wi-Fi 2", ""},
        {"adapter not named", two_blocks, "WLAN", std::nullopt},
        {"a BSSID in the value is passed over",
         "    Name : Wi-Fi\n    SSID : BSSID-Lab\n    SSID : Office\n", "Wi-Fi", "Office"},
        {"no SSID line after the name", "    SSID : Early\n    Name : Wi-Fi\n", "Wi-Fi", std::nullopt},
        {"the next block's SSID when the own has none",
         "    Name : Wi-Fi\n    State : off\n    Name : Wi-Fi 3\n    SSID : Other\n", "Wi-Fi", "Other"},
        {"SSID line without a colon", "    Name : Wi-Fi\n    SSID none\n", "Wi-Fi", std::nullopt},
        {"case matters", "    Name : wi-fi\n    SSID : Home\n", "Wi-Fi", std::nullopt},
    };
    // Expected rule: the first SSID line after an exact-case Name match wins, even past the next
    // Name. Its value is cut at its first colon. A BSSID line is never taken.
    for (const auto& c : cases) EXPECT_EQ(ssid_from_netsh(c.output, c.adapter), c.ssid) << c.what;
}

TEST(AdapterRules, IwLinkSsid) {
    EXPECT_EQ(ssid_from_iw_link("Connected to 00:11:22:33:44:55 (on wlan0)\n\tSSID: Home Net\n\tfreq: 2437\n"),
              "Home Net");
    // The \xNN escapes decode to bytes and then to UTF-8: \x20 a space, \xc3\xa9 é, \x5c a
    // backslash.
    EXPECT_EQ(ssid_from_iw_link("Connected to x\n\tSSID: \\x20Caf\\xc3\\xa9\\x5c\n"), " Caf\u00e9\\");
    // A decoded byte that is not valid UTF-8 becomes U+FFFD.
    EXPECT_EQ(ssid_from_iw_link("Connected to x\n\tSSID: \\xff\n"), "\uFFFD");
    EXPECT_EQ(ssid_from_iw_link("Connected to x\n\tSSID: \n"), "");
    // Output without an SSID line yields no value, unlike an empty SSID, which yields "".
    EXPECT_EQ(ssid_from_iw_link("Not connected.\n"), std::nullopt);
    EXPECT_EQ(ssid_from_iw_link(""), std::nullopt);
}

}  // namespace
}  // namespace tessary
