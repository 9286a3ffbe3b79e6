#pragma once
// Small decimal readers for the numbers inside address texts.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessary {

// A decimal number from 0 to 255: ASCII digits only, an optional leading "+", leading zeros
// allowed; anything else (empty, a sign alone, other characters, too large) gives nothing.
inline std::optional<std::uint8_t> parse_decimal_u8(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

}  // namespace tessary
