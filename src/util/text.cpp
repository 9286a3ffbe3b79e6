/*
 * Decodes UTF-8 one step at a time under the standard's well-formed ranges, and builds lossy
 * decoding, validation, White_Space trimming and splitting on that one step, beside ASCII case
 * helpers. Every forward walk advances by the step's size. Each step covers at least one byte, so
 * every loop moves on and ends. Trimming from the end walks back through decode_before.
 */
#include "util/text.hpp"

#include <cstdint>

namespace tessary {

Utf8Step decode_utf8_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1, true};

    std::size_t need = 0;
    // The narrowed second-byte ranges shut out overlong forms, surrogates and values above
    // U+10FFFF: E0 needs A0..BF, ED needs 80..9F, F0 needs 90..BF and F4 needs 80..8F.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    char32_t code = 0;
    // C0, C1 and F5..FF start no well-formed sequence, so they fall to the one-byte invalid step
    // below, as do stray continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        code = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        code = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        code = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0, 1, false};
    }

    std::size_t n = 1;
    for (std::size_t k = 0; k < need; ++k) {
        // A cut-off sequence covers the bytes read so far. For example, "\xE2\x82" at the end
        // gives {0, 2, false}, so lossy decoding writes a single U+FFFD for both bytes.
        if (i + n >= s.size()) return {0, n, false};
        const auto b = static_cast<unsigned char>(s[i + n]);
        const unsigned char l = k == 0 ? lo : 0x80;
        const unsigned char h = k == 0 ? hi : 0xBF;
        // The offending byte is not part of this step; the next step decodes it afresh. For
        // example, "\xC3A" gives an invalid step of one byte, then 'A'.
        if (b < l || b > h) return {0, n, false};
        code = (code << 6) | (b & 0x3F);
        ++n;
    }
    return {code, n, true};
}

// The form is chosen only by cp's range and cp is not checked, so the caller must pass a scalar
// value. For example, U+20AC gives E2 82 AC.
void append_utf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace {

// The character that ends at `end` (exclusive), when the text before it is valid UTF-8.
Utf8Step decode_before(std::string_view s, std::size_t end) {
    // Backs up over at most four bytes to the nearest byte that is not a continuation byte, then
    // decodes forward. The result counts only if it ends exactly at `end`; otherwise the invalid
    // step stops the caller's trimming.
    std::size_t start = end;
    int back = 0;
    while (start > 0 && back < 4) {
        --start;
        ++back;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
    }
    Utf8Step d = decode_utf8_at(s, start);
    if (d.valid && start + d.size == end) return d;
    return {0, 1, false};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Utf8Step d = decode_utf8_at(bytes, i);
        if (d.valid) {
            out.append(bytes.substr(i, d.size));
        } else {
            // Each invalid step, whether one byte or more, becomes exactly one U+FFFD.
            out.append("\xEF\xBF\xBD");
        }
        i += d.size;
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Utf8Step d = decode_utf8_at(bytes, i);
        if (!d.valid) return false;
        i += d.size;
    }
    return true;
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const Utf8Step d = decode_utf8_at(s, begin);
        // An invalid step stops trimming, so bad bytes are never removed as white space.
        if (!d.valid || !is_unicode_white_space(d.code)) break;
        begin += d.size;
    }
    std::size_t end = s.size();
    while (end > begin) {
        const Utf8Step d = decode_before(s, end);
        if (!d.valid || !is_unicode_white_space(d.code)) break;
        end -= d.size;
    }
    return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    // npos means no token is open.
    std::size_t start = std::string_view::npos;
    while (i < s.size()) {
        const Utf8Step d = decode_utf8_at(s, i);
        // Invalid bytes are never white space, so they stay inside tokens.
        const bool space = d.valid && is_unicode_white_space(d.code);
        if (space) {
            if (start != std::string_view::npos) {
                tokens.push_back(s.substr(start, i - start));
                start = std::string_view::npos;
            }
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += d.size;
    }
    // A token running to the end of the text is closed here.
    if (start != std::string_view::npos) tokens.push_back(s.substr(start));
    return tokens;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Only A..Z are folded, so bytes at or above 0x80 must match exactly.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace tessary
