#pragma once
// The text rules that decide which adapter addresses the interface listing offers, and the
// readers of the external programs' output. Pure functions: every platform feeds them the
// same way, so a table of cases covers them without any adapter or program.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// Adapter name (as the status program printed it) -> status, trimmed and lower-cased.
using AdapterStatusMap = std::map<std::string, std::string>;

// Unicode lower-case mapping of UTF-8 text. Invalid bytes pass through unchanged.
std::string unicode_lower(std::string_view utf8);

// 10/8, 172.16/12 and 192.168/16, decided on the dotted text.
bool is_private_ipv4(std::string_view address);

// Names of virtual, tunnel and VPN adapters, as Windows and the Linux kernel name them; takes
// the lower-cased name.
bool is_virtual_adapter(std::string_view lower_name);

// Names that look like Wi-Fi; takes the lower-cased name.
bool is_wifi_adapter(std::string_view lower_name);

// Program output decoded as UTF-8 with replacement, cut into lines at "\n" with a "\r"
// before it removed.
std::vector<std::string> output_lines(std::string_view output);

// The Windows status program: PowerShell printing "name|status" per adapter.
inline constexpr std::string_view kStatusProgram = "powershell";
inline const std::vector<std::string> kStatusProgramArgs = {
    "-NoProfile", "-NonInteractive", "-Command",
    "[Console]::OutputEncoding=[Text.Encoding]::UTF8; Get-NetAdapter | ForEach-Object { $_.Name + '|' + $_.Status }"};

// Reads PowerShell's "name|status" lines; a later line for the same name wins.
AdapterStatusMap parse_adapter_statuses(std::string_view output);

// The Windows SSID program.
inline constexpr std::string_view kSsidProgram = "netsh";
inline const std::vector<std::string> kSsidProgramArgs = {"wlan", "show", "interfaces"};

// The SSID that `netsh wlan show interfaces` reports for `adapter`, or nothing when no line
// qualifies. The search starts at the first line naming the adapter and does not stop at
// the next adapter's block.
std::optional<std::string> ssid_from_netsh(std::string_view output, std::string_view adapter);

// The SSID in the output of `iw dev NAME link` (its \xNN escapes undone), or nothing when the
// adapter is not connected.
std::optional<std::string> ssid_from_iw_link(std::string_view output);

}  // namespace tessary
