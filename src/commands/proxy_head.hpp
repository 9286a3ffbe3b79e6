#pragma once
// The rules for the first request head that a browser sends to the loopback proxy: where it
// ends, which of its headers count, and whether it comes from the proxy's own origin.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary {

// The whole answer to a refused head: a 403 with an empty body.
inline constexpr std::string_view kProxyForbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Offset of the first CR LF CR LF in `buffer`, searched from its first byte.
std::optional<std::size_t> find_head_end(std::string_view buffer);

// The trimmed rest of the first line after the request line that starts with `prefix`
// (lower case, ending in a colon), compared byte for byte. Lines end at LF, one CR dropped.
std::optional<std::string> find_head_header(std::string_view head_text, std::string_view prefix);

// Whether the head (the bytes before CR LF CR LF) names this proxy as its Host and, when it
// carries an Origin, names the proxy's own http origin there too.
bool check_proxy_head(std::string_view head, std::uint16_t proxy_port);

}  // namespace tessary
