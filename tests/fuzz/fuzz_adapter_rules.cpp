// The text rules of the interface listing: the name filters, Unicode lower-casing, and the
// readers of PowerShell, netsh and iw output. The input is an adapter name, a NUL byte, then
// a program's output (no NUL: the whole input is both). Besides never failing, the readers
// must keep their shape (lines without breaks, trimmed statuses and SSIDs, valid UTF-8), the
// lower-casing must never hide a fragment the filters look for, and an SSID written the way
// iw escapes it must read back as its bytes.
#include "check.hpp"
#include "commands/adapter_rules.hpp"
#include "util/text.hpp"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

using namespace tessary;

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_trimmed(std::string_view s) { return trim_white_space(s).size() == s.size(); }

// iw's print_ssid_escaped: printable ASCII but backslash as it is, a blank only inside.
std::string iw_escaped(std::string_view ssid) {
    std::string out;
    for (std::size_t i = 0; i < ssid.size(); ++i) {
        const auto c = static_cast<unsigned char>(ssid[i]);
        if (c > 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else if (c == ' ' && i != 0 && i + 1 != ssid.size()) {
            out += ' ';
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%.2x", c);
            out += hex;
        }
    }
    return out;
}

void check_names(std::string_view name) {
    const std::string lower = unicode_lower(name);
    if (is_valid_utf8(name)) FUZZ_CHECK(is_valid_utf8(lower));
    const std::string ascii = ascii_lower(name);
    bool plain = true;
    for (unsigned char c : name) plain = plain && c < 0x80;
    if (plain) FUZZ_CHECK(lower == ascii);
    // Letters outside ASCII never turn into the ASCII bytes around them.
    if (is_virtual_adapter(ascii)) FUZZ_CHECK(is_virtual_adapter(lower));
    if (is_wifi_adapter(ascii)) FUZZ_CHECK(is_wifi_adapter(lower));
    (void)is_private_ipv4(name);
}

void check_output(std::string_view output, std::string_view adapter) {
    const std::string text = utf8_lossy(output);
    const auto lines = output_lines(output);
    // Every byte is kept but the breaks and the one CR before each.
    std::size_t breaks = 0, crs = 0, kept = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        breaks += text[i] == '\n';
        crs += text[i] == '\n' && i > 0 && text[i - 1] == '\r';
    }
    FUZZ_CHECK(lines.size() == breaks + (!text.empty() && text.back() != '\n'));
    for (const auto& line : lines) {
        FUZZ_CHECK(!has(line, "\n") && is_valid_utf8(line));
        kept += line.size();
    }
    const std::size_t dropped = text.size() - breaks - crs - kept;  // a last line's CR may go too
    FUZZ_CHECK(dropped == 0 || (dropped == 1 && text.back() == '\r'));

    for (const auto& [name, status] : parse_adapter_statuses(output)) {
        FUZZ_CHECK(!has(name, "|") && is_valid_utf8(name) && is_valid_utf8(status) && is_trimmed(status));
        FUZZ_CHECK(has(text, name));
    }

    if (const auto ssid = ssid_from_netsh(output, adapter)) {
        FUZZ_CHECK(!has(*ssid, ":") && is_trimmed(*ssid) && is_valid_utf8(*ssid) && has(text, *ssid));
        FUZZ_CHECK(has(text, "SSID") && has(text, adapter));
    }

    if (const auto ssid = ssid_from_iw_link(output)) FUZZ_CHECK(is_valid_utf8(*ssid));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string_view name = input.substr(0, nul);
    const std::string_view output = nul == std::string_view::npos ? input : input.substr(nul + 1);

    check_names(name);
    check_output(output, name);

    // An SSID is at most 32 bytes of anything.
    const std::string_view ssid = name.substr(0, 32);
    const std::string link = "Connected to 02:00:00:00:01:00 (on wlan0)\n\tSSID: " + iw_escaped(ssid) +
                             "\n\tfreq: 2412\n\tsignal: -40 dBm\n";
    FUZZ_CHECK(ssid_from_iw_link(link) == utf8_lossy(ssid));
    return 0;
}
