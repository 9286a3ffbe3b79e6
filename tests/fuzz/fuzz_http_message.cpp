// Feeds arbitrary bytes to the reading side of the HTTP/1.0 message text: it must never crash,
// leak or hang, and its answers must hold together.
#include "check.hpp"
#include "commands/http_message.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessary;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool has_head = size >= 4 && input.find("\r\n\r\n") != std::string_view::npos;

    const ParsedResponse parsed = parse_http_response(input);
    FUZZ_CHECK(parsed.body.size() <= size);
    if (!has_head) FUZZ_CHECK(parsed == ParsedResponse{});

    const bool complete = response_is_complete(input);
    FUZZ_CHECK(!complete || has_head);
    // More bytes never make a complete answer incomplete: the read loop relies on stopping.
    const std::string_view prefix = input.substr(0, size / 2);
    if (response_is_complete(prefix)) FUZZ_CHECK(complete);

    if (const auto decoded = decode_chunked(input)) {
        FUZZ_CHECK(decoded->size() <= size);
    }
    return 0;
}
