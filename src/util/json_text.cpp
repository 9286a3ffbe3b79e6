#include "util/json_text.hpp"

#include <algorithm>

namespace tessary {

namespace {

// The deepest nesting of arrays and objects, brackets inside strings not counted; stops
// counting once the limit is reached. Exact for valid JSON, which is all that matters:
// anything else fails to parse anyway.
std::size_t nesting_depth(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                deepest = std::max(deepest, ++depth);
                if (deepest >= kMaxJsonNesting) return deepest;
                break;
            case ']':
            case '}': if (depth > 0) --depth; break;
            default: break;
        }
    }
    return deepest;
}

}  // namespace

std::optional<nlohmann::json> parse_json_document(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    // The reader takes a NUL byte for the end of its input and would accept whatever follows
    // it; JSON text never holds one.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    if (nesting_depth(text) >= kMaxJsonNesting) return std::nullopt;
    auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace tessary
