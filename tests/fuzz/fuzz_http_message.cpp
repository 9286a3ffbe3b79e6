// Feeds arbitrary bytes to the reading side of the HTTP/1.0 message text: it must never crash,
// leak or hang, and its answers must hold together. The shared text rules it is built on
// (lossy UTF-8, White_Space trimming and splitting) get the same bytes. The completeness test
// the read loop keeps up to date piece by piece must agree with the rule read plainly.
#include "check.hpp"
#include "commands/http_message.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace tessary;

bool is_space_at(std::string_view s, std::size_t at, std::size_t n) {
    const std::string_view one = s.substr(at, n);
    return is_valid_utf8(one) && trim_white_space(one).empty();
}

// The completeness rule read plainly, on the whole buffer at once.
bool reference_complete(std::string_view received) {
    const std::size_t at = received.find("\r\n\r\n");
    if (at == std::string_view::npos) return false;
    const std::string lower = ascii_lower(utf8_lossy(received.substr(0, at + 4)));
    const auto tokens = split_white_space(lower);
    if (tokens.size() >= 2 && (tokens[1] == "204" || tokens[1] == "304")) return true;
    const std::string_view body = received.substr(at + 4);
    if (is_chunked(lower)) return decode_chunked(body).has_value();
    if (const auto n = content_length(lower)) return body.size() >= *n;
    return false;
}

// Fed in pieces cut where the input says, the incremental rule must agree with the plain one
// after every piece, and its work must stay linear in what it was given.
void check_incremental(std::string_view input) {
    ResponseCompleteness completeness;
    std::size_t n = 0, updates = 0;
    for (std::size_t i = 0; n < input.size(); ++i) {
        n = std::min(input.size(), n + 1 + static_cast<unsigned char>(input[i % input.size()]) % 64);
        const std::string_view prefix = input.substr(0, n);
        ++updates;
        FUZZ_CHECK(completeness.update(prefix) == reference_complete(prefix));
    }
    FUZZ_CHECK(completeness.examined() <= 3 * input.size() + 4 * updates);
}

void check_text(std::string_view input) {
    const std::string text = utf8_lossy(input);
    FUZZ_CHECK(is_valid_utf8(text) && utf8_lossy(text) == text);
    FUZZ_CHECK(is_valid_utf8(input) == (text == input));

    // Trimming takes white space off the ends and nothing else.
    const std::string_view trimmed = trim_white_space(text);
    FUZZ_CHECK(trim_white_space(trimmed) == trimmed);
    const std::size_t front = static_cast<std::size_t>(trimmed.data() - text.data());
    FUZZ_CHECK(split_white_space(std::string_view(text).substr(0, front)).empty());
    FUZZ_CHECK(split_white_space(std::string_view(text).substr(front + trimmed.size())).empty());

    // Tokens are the runs between white space, in order, and hold none themselves.
    std::size_t from = 0;
    for (const std::string_view token : split_white_space(text)) {
        FUZZ_CHECK(!token.empty() && trim_white_space(token) == token);
        const std::size_t at = static_cast<std::size_t>(token.data() - text.data());
        FUZZ_CHECK(at >= from && split_white_space(std::string_view(text).substr(from, at - from)).empty());
        for (std::size_t i = 0; i < token.size(); ++i) {
            for (std::size_t n = 1; n <= 4 && i + n <= token.size(); ++n) FUZZ_CHECK(!is_space_at(token, i, n));
        }
        from = at + token.size();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool has_head = size >= 4 && input.find("\r\n\r\n") != std::string_view::npos;

    const ParsedResponse parsed = parse_http_response(input);
    FUZZ_CHECK(parsed.body.size() <= size);
    if (!has_head) FUZZ_CHECK(parsed == ParsedResponse{});

    const bool complete = response_is_complete(input);
    FUZZ_CHECK(complete == reference_complete(input));
    check_incremental(input);
    FUZZ_CHECK(!complete || has_head);
    // More bytes never make a complete answer incomplete: the read loop relies on stopping.
    const std::string_view prefix = input.substr(0, size / 2);
    if (response_is_complete(prefix)) FUZZ_CHECK(complete);

    if (const auto decoded = decode_chunked(input)) {
        FUZZ_CHECK(decoded->size() <= size);
    }
    check_text(input);
    return 0;
}
