#pragma once
// Reading a controller's body as JSON.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace tessary {

// Arrays and objects nested this deep or deeper are not read: writing a parsed value back out
// recurses once per level, and a controller must not be able to exhaust the stack.
inline constexpr std::size_t kMaxJsonNesting = 128;

// One complete JSON document: a single value with white space around it and nothing else.
// Invalid UTF-8, a leading byte-order mark (which the reader would skip), a NUL byte (which it
// would take for the end of the text) and nesting of kMaxJsonNesting levels or more give nothing.
std::optional<nlohmann::json> parse_json_document(std::string_view text);

}  // namespace tessary
