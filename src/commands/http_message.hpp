#pragma once
// The HTTP/1.0 text the host writes to and reads from a controller. Pure functions that
// never fail: malformed or partial input gives a defined result.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary {

// Bytes on the wire are held in std::string; no text encoding is implied.
using Bytes = std::string;

struct ExtraHeader {
    std::string name;
    std::string value;
};
using ExtraHeaders = std::vector<ExtraHeader>;

struct ParsedResponse {
    std::uint16_t status = 0;             // 0 without a complete head or a valid code
    std::optional<std::string> location;  // trimmed value of the first Location header
    Bytes body;                           // de-chunked, cut to Content-Length, or all after the head

    bool operator==(const ParsedResponse&) const = default;
};

std::string build_http_request(std::string_view address, std::string_view path, std::string_view method,
                               const ExtraHeaders& headers, const std::optional<std::string>& body);

bool response_is_complete(std::string_view received);

ParsedResponse parse_http_response(std::string_view received);

// The trimmed value of the first header (after the status line) whose trimmed name equals `key`.
std::optional<std::string> header_value(std::string_view head_text, std::string_view key);

bool is_chunked(std::string_view lower_head_text);

std::optional<std::uint64_t> content_length(std::string_view lower_head_text);

// The de-chunked body, or nothing when it is incomplete or malformed.
std::optional<Bytes> decode_chunked(std::string_view body);

}  // namespace tessary
