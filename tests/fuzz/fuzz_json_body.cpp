// The one JSON document reader, fed the way both callers feed it: the app-info probe with the
// body bytes as they are, http_native with the body decoded lossily and trimmed. Whatever it
// accepts must be one whole document (no byte-order mark, nothing after the value, no raw
// control byte that JSON never holds), nested less deeply than the limit, and must come back
// unchanged when written out and read again. Wrapped in brackets, it must be refused from
// exactly the limit on.
#include "check.hpp"
#include "lib/command_call.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;
using tessary::kMaxJsonNesting;
using tessary::parse_json_document;

// Counted without recursion: a value that slipped past the limit must not overflow the stack here.
std::size_t depth_of(const json& root) {
    std::size_t deepest = 0;
    std::vector<std::pair<const json*, std::size_t>> todo{{&root, 0}};
    while (!todo.empty()) {
        auto [v, d] = todo.back();
        todo.pop_back();
        if (!v->is_structured()) continue;
        deepest = std::max(deepest, d + 1);
        for (const auto& child : *v) todo.emplace_back(&child, d + 1);
    }
    return deepest;
}

void check_accepted(const std::string& text, const json& value) {
    FUZZ_CHECK(tessary::is_valid_utf8(text));
    for (unsigned char c : text) FUZZ_CHECK(c >= 0x20 || c == '\t' || c == '\n' || c == '\r');

    const std::size_t depth = depth_of(value);
    FUZZ_CHECK(depth < kMaxJsonNesting);

    const std::string written = tessary::to_json_text(value);
    const auto again = parse_json_document(written);
    FUZZ_CHECK(again && *again == value);

    for (std::string_view tail : {std::string_view("\0", 1), std::string_view(" x"), std::string_view("}"),
                                  std::string_view("\0\"x", 3)}) {
        FUZZ_CHECK(!parse_json_document(text + std::string(tail)));
    }
    FUZZ_CHECK(!parse_json_document("\xEF\xBB\xBF" + text));

    const std::size_t room = kMaxJsonNesting - 1 - depth;  // brackets that still fit
    auto wrapped = [&](std::size_t k) { return std::string(k, '[') + text + std::string(k, ']'); };
    FUZZ_CHECK(parse_json_document(wrapped(room)));
    FUZZ_CHECK(!parse_json_document(wrapped(room + 1)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    if (const auto value = parse_json_document(bytes)) check_accepted(bytes, *value);

    const std::string decoded = tessary::utf8_lossy(bytes);
    const std::string text(tessary::trim_white_space(decoded));
    FUZZ_CHECK(tessary::is_valid_utf8(text));  // a {"raw": text} answer must always be writable
    if (const auto value = parse_json_document(text)) check_accepted(text, *value);
    return 0;
}
