// The one JSON document reader, fed the way both callers feed it: the app-info probe with the
// body bytes as they are, http_native with the body decoded lossily and trimmed. It must
// accept exactly what an own reading of the grammar accepts below the nesting limit; whatever
// it accepts must be one whole document (no byte-order mark, nothing after the value, no raw
// control byte that JSON never holds), nested less deeply than the limit, and must come back
// unchanged when written out and read again. Wrapped in brackets, it must be refused from
// exactly the limit on.
#include "check.hpp"
#include "lib/command_call.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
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

// An own reading of the JSON grammar (RFC 8259), for a second opinion on every input.
class Grammar {
public:
    enum Verdict { valid, invalid, too_deep };

    static Verdict of(std::string_view text) {
        Grammar g{text};
        g.blanks();
        if (!g.value(0)) return g.deep ? too_deep : invalid;
        g.blanks();
        return g.at == text.size() ? valid : invalid;
    }

private:
    explicit Grammar(std::string_view t) : s(t) {}

    std::string_view s;
    std::size_t at = 0;
    bool deep = false;

    bool more() const { return at < s.size(); }
    char peek() const { return s[at]; }
    bool eat(char c) {
        if (!more() || peek() != c) return false;
        ++at;
        return true;
    }
    void blanks() {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at;
    }
    bool digits() {
        const std::size_t from = at;
        while (more() && peek() >= '0' && peek() <= '9') ++at;
        return at > from;
    }
    bool word(std::string_view w) {
        if (s.substr(at, w.size()) != w) return false;
        at += w.size();
        return true;
    }
    bool number() {
        const std::size_t from = at;
        eat('-');
        if (!eat('0') && !(more() && peek() >= '1' && peek() <= '9' && digits())) return false;
        if (eat('.') && !digits()) return false;
        if (more() && (peek() == 'e' || peek() == 'E')) {
            ++at;
            if (!eat('+')) eat('-');
            if (!digits()) return false;
        }
        // A number too large for a double is refused.
        const std::string token(s.substr(from, at - from));
        return std::isfinite(std::strtod(token.c_str(), nullptr));
    }
    std::optional<unsigned> hex4() {
        if (s.size() - at < 4) return std::nullopt;
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s[at++];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return std::nullopt;
            v = v * 16 + static_cast<unsigned>(d);
        }
        return v;
    }
    bool string() {
        if (!eat('"')) return false;
        std::size_t run = at;  // raw bytes since the last escape, checked as UTF-8
        for (;;) {
            if (!more()) return false;
            const auto c = static_cast<unsigned char>(peek());
            if (c < 0x20) return false;
            if (c == '"' || c == '\\') {
                if (!tessary::is_valid_utf8(s.substr(run, at - run))) return false;
                ++at;
                if (c == '"') return true;
                if (!more()) return false;
                const char e = s[at++];
                if (e == 'u') {
                    const auto u = hex4();
                    if (!u || (*u >= 0xDC00 && *u <= 0xDFFF)) return false;
                    if (*u >= 0xD800 && *u <= 0xDBFF) {
                        if (!word("\\u")) return false;
                        const auto low = hex4();
                        if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
                    }
                } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                    return false;
                }
                run = at;
                continue;
            }
            ++at;
        }
    }
    bool value(std::size_t depth) {
        blanks();
        if (!more()) return false;
        const char c = peek();
        if (c == '[' || c == '{') {
            if (depth + 1 >= kMaxJsonNesting) {
                deep = true;
                return false;
            }
            ++at;
            const char close = c == '[' ? ']' : '}';
            blanks();
            if (eat(close)) return true;
            for (;;) {
                if (c == '{') {
                    blanks();
                    if (!string()) return false;
                    blanks();
                    if (!eat(':')) return false;
                }
                if (!value(depth + 1)) return false;
                blanks();
                if (eat(close)) return true;
                if (!eat(',')) return false;
            }
        }
        if (c == '"') return string();
        if (c == 't') return word("true");
        if (c == 'f') return word("false");
        if (c == 'n') return word("null");
        return number();
    }
};

void check_verdict(const std::string& text, bool accepted) {
    const Grammar::Verdict v = Grammar::of(text);
    FUZZ_CHECK(accepted == (v == Grammar::valid) && !(text.starts_with("\xEF\xBB\xBF") && accepted));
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

    const auto value = parse_json_document(bytes);
    check_verdict(bytes, value.has_value());
    if (value) check_accepted(bytes, *value);

    const std::string decoded = tessary::utf8_lossy(bytes);
    const std::string text(tessary::trim_white_space(decoded));
    FUZZ_CHECK(tessary::is_valid_utf8(text));  // a {"raw": text} answer must always be writable
    const auto read = parse_json_document(text);
    check_verdict(text, read.has_value());
    if (read) check_accepted(text, *read);
    return 0;
}
