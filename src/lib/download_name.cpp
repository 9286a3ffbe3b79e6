#include "lib/download_name.hpp"

#include "util/text.hpp"

namespace tessary {

namespace {

// Bytes of the character that starts with `lead`, in valid UTF-8.
std::size_t char_size(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return c;
}

// Characters that control the terminal or the text's direction, or are invisible: a name
// such as "report<U+202E>fdp.exe" would read as something it is not.
bool is_dropped(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || c == 0x2028 ||
           c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

// The longest prefix of valid UTF-8 `s` of at most `max` bytes that ends on a character.
std::string_view cut(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s;
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

std::string_view trim_front(std::string_view s) {
    for (;;) {
        auto t = trim_white_space(s);
        std::size_t dots = 0;
        while (dots < t.size() && t[dots] == '.') ++dots;
        if (dots == 0) return t;
        s = t.substr(dots);
    }
}

}  // namespace

std::string safe_download_name(std::string_view suggested) {
    const std::string text = utf8_lossy(suggested);
    std::string_view last = text;
    if (auto slash = last.find_last_of("/\\"); slash != std::string_view::npos) last = last.substr(slash + 1);

    std::string kept;
    for (std::size_t i = 0; i < last.size();) {
        const std::size_t n = char_size(static_cast<unsigned char>(last[i]));
        if (!is_dropped(decode(last, i, n))) kept.append(last.substr(i, n));
        i += n;
    }
    std::string_view name = trim_front(kept);
    if (name.empty()) return std::string(kDefaultDownloadName);
    if (name.size() <= kMaxDownloadNameBytes) return std::string(name);

    // Too long: the stem is cut, a short extension ("report.csv") stays.
    constexpr std::size_t kMaxExtensionBytes = 16;
    std::string_view extension;
    if (auto dot = name.rfind('.'); dot != std::string_view::npos && name.size() - dot <= kMaxExtensionBytes) {
        extension = name.substr(dot);
    }
    std::string_view stem = name.substr(0, name.size() - extension.size());
    std::string out(trim_white_space(cut(stem, kMaxDownloadNameBytes - extension.size())));
    out += extension;
    return out;
}

}  // namespace tessary
