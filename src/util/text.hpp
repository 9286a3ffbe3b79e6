#pragma once
// Text rules shared by every part of the host that reads what a controller or a page sends.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// One step of UTF-8 decoding at byte `i` (< bytes.size()), with the well-formed ranges of the
// Unicode standard: a character, or the maximal invalid subpart (at least one byte) that the
// lossy decoding replaces by one U+FFFD.
struct Utf8Step {
    char32_t code;     // meaningful only when `valid`
    std::size_t size;  // bytes the step covers
    bool valid;
};
Utf8Step decode_utf8_at(std::string_view bytes, std::size_t i);

// Appends the UTF-8 form of the scalar value `c`.
void append_utf8(char32_t c, std::string& out);

// Bytes decoded as UTF-8, each maximal invalid subsequence replaced by U+FFFD (the usual
// lossy decoding of browsers and of Rust's from_utf8_lossy).
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_white_space(char32_t c);

// Removes White_Space characters at both ends of valid UTF-8 text. Bytes that are not valid
// UTF-8 are never taken for white space.
std::string_view trim_white_space(std::string_view utf8);

// Maximal runs of characters that are not White_Space, in order.
std::vector<std::string_view> split_white_space(std::string_view utf8);

// A..Z to a..z; every other byte unchanged.
std::string ascii_lower(std::string_view text);

bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace tessary
