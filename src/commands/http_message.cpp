#include "commands/http_message.hpp"

#include "util/decimal.hpp"
#include "util/text.hpp"

#include <limits>

namespace tessary {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// The head ends after the first CR LF CR LF; nothing when there is none.
std::optional<std::size_t> head_size(std::string_view received) {
    if (received.size() < kHeadEnd.size()) return std::nullopt;
    const std::size_t at = received.find(kHeadEnd);
    if (at == std::string_view::npos) return std::nullopt;
    return at + kHeadEnd.size();
}

// The trimmed value of the first header line (the status line skipped) whose trimmed name
// satisfies `matches`. Lines are split at LF only; a CR before it is trimmed away.
template <class Match>
std::optional<std::string> find_header(std::string_view head_text, Match matches) {
    std::size_t pos = head_text.find('\n');
    if (pos == std::string_view::npos) return std::nullopt;
    ++pos;
    while (pos <= head_text.size()) {
        std::size_t end = head_text.find('\n', pos);
        if (end == std::string_view::npos) end = head_text.size();
        const std::string_view line = head_text.substr(pos, end - pos);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && matches(trim_white_space(line.substr(0, colon)))) {
            return std::string(trim_white_space(line.substr(colon + 1)));
        }
        pos = end + 1;
    }
    return std::nullopt;
}

// The second white-space separated token of `text`, across lines.
std::optional<std::string_view> second_token(std::string_view text) {
    const auto tokens = split_white_space(text);
    if (tokens.size() < 2) return std::nullopt;
    return tokens[1];
}

// The size of a chunk from its size line (the bytes before its CR LF): valid UTF-8, cut at
// the first ";" (extensions are ignored), trimmed, hexadecimal.
std::optional<std::uint64_t> chunk_size(std::string_view size_line) {
    if (!is_valid_utf8(size_line)) return std::nullopt;
    const std::size_t semicolon = size_line.find(';');
    if (semicolon != std::string_view::npos) size_line = size_line.substr(0, semicolon);
    return parse_unsigned(trim_white_space(size_line), 16);
}

bool has_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

std::string build_http_request(std::string_view address, std::string_view path, std::string_view method,
                               const ExtraHeaders& headers, const std::optional<std::string>& body) {
    std::string out;
    out.reserve(128 + path.size() + address.size() + (body ? body->size() : 0));
    out.append(method).append(" ").append(path).append(" HTTP/1.0\r\n");
    out.append("Host: ").append(address).append("\r\n");
    out.append("Accept: application/json\r\n");
    out.append("Connection: close\r\n");
    for (const auto& h : headers) {
        // A line break would let a value start a header (or a body) of its own.
        if (has_line_break(h.name) || has_line_break(h.value)) continue;
        out.append(h.name).append(": ").append(h.value).append("\r\n");
    }
    if (body) {
        out.append("Content-Type: application/json\r\n");
        out.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
    }
    out.append("\r\n");
    if (body) out.append(*body);
    return out;
}

std::optional<std::string> header_value(std::string_view head_text, std::string_view key) {
    return find_header(head_text, [key](std::string_view name) { return name == key; });
}

bool is_chunked(std::string_view lower_head_text) {
    const auto value = header_value(lower_head_text, "transfer-encoding");
    return value && value->find("chunked") != std::string::npos;
}

std::optional<std::uint64_t> content_length(std::string_view lower_head_text) {
    const auto value = header_value(lower_head_text, "content-length");
    if (!value) return std::nullopt;
    return parse_unsigned(*value);
}

std::optional<Bytes> decode_chunked(std::string_view body) {
    Bytes out;
    std::string_view rest = body;
    for (;;) {
        if (rest.size() < 2) return std::nullopt;
        const std::size_t line_end = rest.find("\r\n");
        if (line_end == std::string_view::npos) return std::nullopt;
        const auto size = chunk_size(rest.substr(0, line_end));
        if (!size) return std::nullopt;
        if (*size == 0) return out;  // trailers and the final CR LF are not needed
        rest.remove_prefix(line_end + 2);
        // size + 2 must fit in what remains; compared without forming size + 2.
        if (rest.size() < 2 || *size > rest.size() - 2) return std::nullopt;
        const auto n = static_cast<std::size_t>(*size);
        out.append(rest.substr(0, n));
        rest.remove_prefix(n + 2);  // the two bytes after the data are not checked
    }
}

bool response_is_complete(std::string_view received) { return ResponseCompleteness().update(received); }

bool ResponseCompleteness::update(std::string_view received) {
    if (state_ == State::head) {
        // A terminator may straddle the end of what was searched before.
        const std::size_t from = searched_ >= kHeadEnd.size() - 1 ? searched_ - (kHeadEnd.size() - 1) : 0;
        const std::size_t at = received.find(kHeadEnd, from);
        if (at == std::string_view::npos) {
            examined_ += received.size() - from;
            searched_ = received.size();
            return false;
        }
        head_end_ = at + kHeadEnd.size();
        examined_ += head_end_ - from;
        // The head is read once, by the same rules as the parse.
        const std::string lower = ascii_lower(utf8_lossy(received.substr(0, head_end_)));
        examined_ += head_end_;
        const auto token = second_token(lower);
        if (token && (*token == "204" || *token == "304")) {
            state_ = State::complete;
        } else if (is_chunked(lower)) {
            state_ = State::chunked;
        } else if (const auto n = content_length(lower)) {
            state_ = State::length;
            length_ = *n;
        } else {
            state_ = State::until_end;  // the stream's end, a failed or timed-out read, or the cap
        }
    }
    switch (state_) {
        case State::complete:
            return true;
        case State::length:
            return received.size() - head_end_ >= length_;
        case State::chunked:
            return chunked_complete(received.substr(head_end_));
        default:
            return false;
    }
}

// Complete exactly when decode_chunked would give a result for `body`.
bool ResponseCompleteness::chunked_complete(std::string_view body) {
    for (;;) {
        if (chunk_end_) {
            if (body.size() < *chunk_end_) return false;
            line_start_ = line_searched_ = *chunk_end_;  // the two bytes after the data are not looked at
            chunk_end_.reset();
        }
        if (body.size() - line_start_ < 2) return false;
        // A CR at the end of what was searched may meet its LF now.
        const std::size_t from = line_searched_ > line_start_ ? line_searched_ - 1 : line_start_;
        const std::size_t crlf = body.find("\r\n", from);
        if (crlf == std::string_view::npos) {
            examined_ += body.size() - from;
            line_searched_ = body.size();
            return false;
        }
        examined_ += crlf + 2 - from;
        const auto size = chunk_size(body.substr(line_start_, crlf - line_start_));
        // A size line, once whole, stays what it is: a malformed one never completes the body.
        if (!size) {
            state_ = State::until_end;
            return false;
        }
        if (*size == 0) {
            state_ = State::complete;
            return true;
        }
        const std::size_t data = crlf + 2;
        // More than any buffer can hold never arrives; compared without forming the sum.
        if (*size > std::numeric_limits<std::size_t>::max() - data - 2) {
            state_ = State::until_end;
            return false;
        }
        chunk_end_ = data + static_cast<std::size_t>(*size) + 2;
    }
}

ParsedResponse parse_http_response(std::string_view received) {
    ParsedResponse out;
    const auto head_end = head_size(received);
    if (!head_end) return out;
    const std::string_view head = received.substr(0, *head_end);
    const std::string_view body = received.substr(*head_end);

    // The status line is read strictly: it must be valid UTF-8 and carry a decimal code.
    const std::string_view status_line = head.substr(0, head.find_first_of("\r\n"));
    if (is_valid_utf8(status_line)) {
        if (const auto token = second_token(status_line)) {
            if (const auto code = parse_unsigned<std::uint16_t>(*token)) out.status = *code;
        }
    }

    const std::string head_text = utf8_lossy(head);
    out.location = find_header(head_text, [](std::string_view name) {
        return equals_ignore_ascii_case(name, "location");
    });

    const std::string lower = ascii_lower(head_text);
    if (is_chunked(lower)) {
        auto decoded = decode_chunked(body);
        out.body = decoded ? std::move(*decoded) : Bytes(body);
    } else if (const auto n = content_length(lower); n && *n < body.size()) {
        out.body = Bytes(body.substr(0, static_cast<std::size_t>(*n)));
    } else {
        out.body = Bytes(body);
    }
    return out;
}

}  // namespace tessary
