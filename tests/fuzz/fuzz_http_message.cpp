// Feeds arbitrary bytes to the reading side of the HTTP/1.0 message text: it must never crash,
// leak or hang, and its answers must hold together.
#include "commands/http_message.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessary;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool has_head = size >= 4 && input.find("\r\n\r\n") != std::string_view::npos;

    const ParsedResponse parsed = parse_http_response(input);
    check(parsed.body.size() <= size);
    if (!has_head) check(parsed == ParsedResponse{});

    const bool complete = response_is_complete(input);
    check(!complete || has_head);
    // More bytes never make a complete answer incomplete: the read loop relies on stopping.
    const std::string_view prefix = input.substr(0, size / 2);
    if (response_is_complete(prefix)) check(complete);

    if (const auto decoded = decode_chunked(input)) {
        check(decoded->size() <= size);
    }
    return 0;
}
