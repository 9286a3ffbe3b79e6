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

// Whether the answer received so far is complete; the same as a fresh ResponseCompleteness
// given the whole buffer once.
bool response_is_complete(std::string_view received);

// The completeness rule kept up to date while an answer arrives. Each update is given the whole
// buffer so far (what an earlier update saw, with new bytes after it) and looks only at bytes it
// has not looked at before, so an answer read in many small pieces costs time in proportion to
// its length, not to its length times the number of reads. The data of a chunk is skipped, never
// read; only the head and the chunk-size lines are.
class ResponseCompleteness {
public:
    bool update(std::string_view received);
    // How many bytes the updates have looked at so far, counting a byte once per look.
    std::size_t examined() const { return examined_; }

private:
    enum class State { head, complete, length, chunked, until_end };
    bool chunked_complete(std::string_view body);

    State state_ = State::head;
    std::size_t searched_ = 0;  // head: bytes already searched for CR LF CR LF
    std::size_t head_end_ = 0;
    std::uint64_t length_ = 0;
    // Chunked body, offsets from its start: the size line being read and how far it has been
    // searched for its CR LF; once its size is known, where that chunk's data and the two
    // bytes after it end.
    std::size_t line_start_ = 0;
    std::size_t line_searched_ = 0;
    std::optional<std::size_t> chunk_end_;
    std::size_t examined_ = 0;
};

ParsedResponse parse_http_response(std::string_view received);

// The trimmed value of the first header (after the status line) whose trimmed name equals `key`.
std::optional<std::string> header_value(std::string_view head_text, std::string_view key);

bool is_chunked(std::string_view lower_head_text);

std::optional<std::uint64_t> content_length(std::string_view lower_head_text);

// The de-chunked body, or nothing when it is incomplete or malformed.
std::optional<Bytes> decode_chunked(std::string_view body);

}  // namespace tessary
