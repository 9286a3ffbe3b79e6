/*
 * Classifies network adapters by name and address text and reads the output of the programs that
 * report adapter status and Wi-Fi names. Names are matched as lower-case text, which unicode_lower
 * produces with the C library's UTF-8 case tables. Program output first goes through output_lines,
 * which decodes it with replacement and splits it, and the status, netsh and iw readers then pick
 * fields from those lines.
 */
#include "commands/adapter_rules.hpp"

#include "util/decimal.hpp"
#include "util/text.hpp"

#include <wctype.h>
#include <locale.h>

namespace tessary {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The C library's case tables for all of Unicode, whatever locale the process runs in.
locale_t utf8_locale() {
    // Built once on first use; when the C library has no C.UTF-8 locale it is 0, and unicode_lower
    // then leaves non-ASCII characters as they are.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

bool is_linux_virtual_adapter(std::string_view n) {
    // Kernel names of the same kind: container and VM bridges, veth and tap pairs, tunnels
    // and VPN links. Prefixes only: a name like "br0" or "eth0" is a real network.
    for (std::string_view prefix : {"docker", "br-", "virbr", "veth", "vnet", "wg", "zt", "tailscale", "lxcbr",
                                    "lxdbr", "vboxnet", "vmnet", "podman", "cni", "flannel", "vxlan"}) {
        if (n.starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace

std::string unicode_lower(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    const locale_t loc = utf8_locale();
    for (std::size_t i = 0; i < utf8.size();) {
        const Utf8Step step = decode_utf8_at(utf8, i);
        if (!step.valid) {
            // A byte that is not UTF-8 stays as it is; the next one is looked at on its own.
            out.push_back(utf8[i++]);
            continue;
        }
        i += step.size;
        const char32_t cp = step.code;
        if (cp < 0x80) {
            // ASCII is lowered without the locale: 'A' is 65, plus 32 gives 'a', 97.
            out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
        } else if (cp == 0x130) {
            // Capital I with dot above has no single-character lower case: i + combining dot.
            out += "i\xCC\x87";
        } else if (loc != static_cast<locale_t>(0)) {
            append_utf8(static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)), out);
        } else {
            append_utf8(cp, out);
        }
    }
    return out;
}

bool is_private_ipv4(std::string_view a) {
    if (a.starts_with("127.")) return false;
    if (a == "0.0.0.0") return false;
    if (a.starts_with("10.")) return true;
    if (a.starts_with("192.168.")) return true;
    if (a.starts_with("172.")) {
        std::string_view rest = a.substr(4);
        auto second = parse_decimal_u8(rest.substr(0, rest.find('.')));
        if (second && *second >= 16 && *second <= 31) return true;
    }
    return false;
}

// Substrings match anywhere in the lowered name, while tun and tap count only as prefixes, and the
// Linux kernel prefixes are tried last.
bool is_virtual_adapter(std::string_view n) {
    for (std::string_view part : {"vmware", "vmnet", "virtualbox", "vbox", "vethernet", "hyper-v", "wsl",
                                  "loopback", "pseudo", "teredo", "isatap", "6to4", "bluetooth"}) {
        if (contains(n, part)) return true;
    }
    if (n.starts_with("tun") || n.starts_with("tap")) return true;
    if (contains(n, "nordvpn") || contains(n, "expressvpn") || contains(n, "tailscale")) return true;
    return is_linux_virtual_adapter(n);
}

// The "wl" prefix catches Linux names such as wlan0 and wlp2s0; the other tests are substrings.
bool is_wifi_adapter(std::string_view n) {
    return contains(n, "wi-fi") || contains(n, "wifi") || contains(n, "wlan") || n.starts_with("wl") ||
           contains(n, "wireless") || contains(n, "airport") || contains(n, "en0");
}

// Example: "a\r\n\nb" gives "a", "" and "b"; a final newline adds no empty last line, and empty
// output gives no lines.
std::vector<std::string> output_lines(std::string_view output) {
    const std::string text = utf8_lossy(output);
    std::vector<std::string> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
    }
    return lines;
}

AdapterStatusMap parse_adapter_statuses(std::string_view output) {
    AdapterStatusMap statuses;
    for (const auto& line : output_lines(output)) {
        const std::string_view t = trim_white_space(line);
        const auto bar = t.find('|');
        if (bar == std::string_view::npos) continue;
        // The name is the text before the first bar with only the line's ends trimmed; the status
        // is trimmed and lowered, so "Ethernet|Disconnected" maps Ethernet to "disconnected".
        statuses[std::string(t.substr(0, bar))] = unicode_lower(trim_white_space(t.substr(bar + 1)));
    }
    return statuses;
}

std::optional<std::string> ssid_from_netsh(std::string_view output, std::string_view adapter) {
    bool seen = false;
    for (const auto& line : output_lines(output)) {
        if (!seen && contains(line, adapter)) seen = true;
        if (!seen) continue;
        if (!trim_white_space(line).starts_with("SSID")) continue;
        // BSSID lines carry the access point's address, not the network name.
        if (contains(line, "BSSID")) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string_view rest = std::string_view(line).substr(colon + 1);
        // The value follows the first colon, ends at any further colon, and is trimmed: "    SSID
        // : Home" gives "Home".
        return std::string(trim_white_space(rest.substr(0, rest.find(':'))));
    }
    return std::nullopt;
}

std::optional<std::string> ssid_from_iw_link(std::string_view output) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (const auto& line : output_lines(output)) {
        const std::string_view t = trim_white_space(line);
        if (!t.starts_with("SSID:")) continue;
        // iw writes spaces at the ends, backslashes and every byte outside printable ASCII as \xNN.
        const std::string_view value = trim_white_space(t.substr(5));
        std::string bytes;
        for (std::size_t i = 0; i < value.size(); ++i) {
            // i + 3 < size ensures both hex digits exist; "My\x20Net" becomes "My Net", 2 * 16 + 0
            // being 32, a space. A backslash without a valid escape after it is kept.
            if (value[i] == '\\' && i + 3 < value.size() && value[i + 1] == 'x' && hex(value[i + 2]) >= 0 &&
                hex(value[i + 3]) >= 0) {
                bytes.push_back(static_cast<char>(hex(value[i + 2]) * 16 + hex(value[i + 3])));
                i += 3;
            } else {
                bytes.push_back(value[i]);
            }
        }
        // Only the first SSID line counts; bytes that do not form UTF-8 are replaced.
        return utf8_lossy(bytes);
    }
    return std::nullopt;
}

}  // namespace tessary
