#include "lib/download_name.hpp"

#include "util/text.hpp"

#include <unicode/uchar.h>

#include <algorithm>

namespace tessary {

namespace {

// What cannot be seen or changes how the rest reads (a name such as "report<U+202E>fdp.exe"
// would read as something it is not): controls, format characters (direction marks, soft
// hyphen, tags), private use, unassigned code points, surrogates, line and paragraph
// separators, and what Unicode says to render as nothing (the Hangul fillers, the combining
// grapheme joiner, variation selectors).
bool is_dropped(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    switch (u_charType(cp)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_SURROGATE:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        default:
            break;
    }
    if (u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return true;
    // The Braille pattern without dots is a symbol to Unicode, but it renders as a blank.
    return c == 0x2800;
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

    // Every run of white space becomes one space, so that no run of blanks can push the real
    // extension out of sight ("invoice.pdf" + 60 spaces + ".sh").
    std::string kept;
    bool space = false;
    for (std::size_t i = 0; i < last.size();) {
        const Utf8Step step = decode_utf8_at(last, i);
        if (!is_dropped(step.code)) {
            if (u_isUWhiteSpace(static_cast<UChar32>(step.code))) {
                space = true;
            } else {
                if (space && !kept.empty()) kept += ' ';
                space = false;
                kept.append(last.substr(i, step.size));
            }
        }
        i += step.size;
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

std::string partial_download_name(std::string_view chosen, std::string_view tag) {
    constexpr std::string_view kPart = ".part";
    // "." + chosen + "." + tag + ".part", appended piece by piece (GCC 12 at -O3 warns falsely
    // about operator+ on temporaries here).
    const std::size_t suffix = 1 + tag.size() + kPart.size();
    const std::size_t room = kMaxFileNameBytes - 1 - std::min(suffix, kMaxFileNameBytes - 1);
    const std::string_view kept = cut(chosen, room);
    std::string out;
    out.reserve(1 + kept.size() + suffix);
    out += '.';
    out.append(kept);
    out += '.';
    out.append(tag);
    out.append(kPart);
    return out;
}

}  // namespace tessary
