#pragma once
// The one reader of unsigned numbers in the texts the host reads: address texts, HTTP heads
// and chunk sizes. Each caller adds its own rules on top (a sign, leading zeros, a length).

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace tessary {

// The whole of `text` as a number in `base`: digits of that base only (no sign, blank or
// prefix, ASCII letters in either case above ten); nothing when it is empty, holds anything
// else or does not fit in T. Leading zeros are allowed.
template <std::unsigned_integral T = std::uint64_t>
std::optional<T> parse_digits(std::string_view text, int base = 10) {
    T value{};
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, base);
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

// As parse_digits, after one optional leading "+".
template <std::unsigned_integral T = std::uint64_t>
std::optional<T> parse_unsigned(std::string_view text, int base = 10) {
    if (text.starts_with('+')) text.remove_prefix(1);
    return parse_digits<T>(text, base);
}

// A decimal number from 0 to 255 with an optional leading "+" and any leading zeros.
inline std::optional<std::uint8_t> parse_decimal_u8(std::string_view text) {
    return parse_unsigned<std::uint8_t>(text);
}

}  // namespace tessary
