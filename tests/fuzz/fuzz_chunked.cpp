// The chunked decoder on its own. Arbitrary bytes must give the same answer as a plain
// reading of the rule (sizes summed in 128 bits, so an overflow cannot hide), the answer may
// never grow past the input, and once a body is complete the bytes after it change nothing.
// The input is also cut into chunks of its own, written in the odd forms a controller may
// use, and must decode to itself. Fed in pieces behind a chunked head, the read loop's
// completeness test must agree with the decoder after every piece.
#include "check.hpp"
#include "commands/http_message.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using tessary::Bytes;

std::optional<unsigned __int128> hex_value(std::string_view s) {
    if (s.empty() || s == "+" || s == "-") return std::nullopt;
    if (s[0] == '+') s.remove_prefix(1);
    unsigned __int128 v = 0;
    for (char c : s) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<unsigned>(d);
        if (v > UINT64_MAX) return std::nullopt;
    }
    return v;
}

std::optional<Bytes> reference_decode(std::string_view in) {
    Bytes out;
    std::size_t pos = 0;
    for (;;) {
        if (in.size() - pos < 2) return std::nullopt;
        const std::size_t crlf = in.find("\r\n", pos);
        if (crlf == std::string_view::npos) return std::nullopt;
        std::string_view line = in.substr(pos, crlf - pos);
        if (!tessary::is_valid_utf8(line)) return std::nullopt;
        line = tessary::trim_white_space(line.substr(0, line.find(';')));
        const auto size = hex_value(line);
        if (!size) return std::nullopt;
        if (*size == 0) return out;
        pos = crlf + 2;
        if (*size + 2 > in.size() - pos) return std::nullopt;
        out.append(in.substr(pos, static_cast<std::size_t>(*size)));
        pos += static_cast<std::size_t>(*size) + 2;
    }
}

// A small generator driven by the input itself, so each input encodes one way only.
struct Mix {
    std::uint64_t state;
    unsigned next(unsigned bound) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<unsigned>((state >> 33) % bound);
    }
};

std::string size_line(std::size_t n, Mix& mix) {
    static constexpr char lower[] = "0123456789abcdef";
    static constexpr char upper[] = "0123456789ABCDEF";
    const char* digits = mix.next(2) ? lower : upper;
    std::string hex;
    do {
        hex.insert(hex.begin(), digits[n % 16]);
        n /= 16;
    } while (n);
    std::string line;
    static constexpr std::string_view blanks[] = {"", " ", "\t", "\xC2\xA0", "\xE3\x80\x80"};
    line += blanks[mix.next(5)];
    if (mix.next(4) == 0) line += '+';
    line.append(mix.next(3), '0');
    line += hex;
    line += blanks[mix.next(5)];
    if (mix.next(3) == 0) line += ";name=\"x\"";
    return line + "\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const auto decoded = tessary::decode_chunked(input);
    FUZZ_CHECK(decoded == reference_decode(input));
    if (decoded) FUZZ_CHECK(decoded->size() <= size);

    // The read loop stops at the first complete body; later bytes must not change it.
    const std::size_t cut = size ? data[0] % (size + 1) : 0;
    if (const auto early = tessary::decode_chunked(input.substr(0, cut))) FUZZ_CHECK(early == decoded);

    // Behind a chunked head and fed in pieces, the answer is complete exactly when the body so
    // far decodes.
    static const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string answer = head + std::string(input);
    tessary::ResponseCompleteness completeness;
    for (std::size_t n = head.size(), i = 0; n <= answer.size(); ++i) {
        FUZZ_CHECK(completeness.update(std::string_view(answer).substr(0, n)) ==
                   tessary::decode_chunked(input.substr(0, n - head.size())).has_value());
        if (n == answer.size()) break;
        n = std::min(answer.size(), n + 1 + (size ? data[i % size] % 32 : 0));
    }

    Mix mix{size};
    for (unsigned char c : input) mix.state = (mix.state ^ c) * 1099511628211ull;
    std::string encoded;
    for (std::size_t at = 0; at < size;) {
        const std::size_t n = std::min<std::size_t>(size - at, 1 + mix.next(mix.next(4) ? 16 : 600));
        encoded += size_line(n, mix);
        encoded.append(input.substr(at, n));
        encoded += mix.next(4) ? "\r\n" : "XY";  // the two bytes after the data are not looked at
        at += n;
    }
    encoded += mix.next(2) ? "0\r\n\r\n" : "0;end\r\nTrailer: x\r\n";
    FUZZ_CHECK(tessary::decode_chunked(encoded) == Bytes(input));
    return 0;
}
