// The loopback proxy's check of the first request head. The first two bytes are the proxy's
// port, the rest is what the browser sent. The verdict and the two headers it rests on must
// agree with a plain re-reading of the rule, line by line.
#include "check.hpp"
#include "commands/proxy_head.hpp"
#include "util/text.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

struct Headers {
    std::optional<std::string> host, origin;
};

Headers reference_headers(std::string_view head) {
    std::string text = tessary::utf8_lossy(head);
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    Headers found;
    std::string_view rest = text;
    bool first = true;
    for (;;) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!first) {
            if (!found.host && line.starts_with("host:")) found.host = tessary::trim_white_space(line.substr(5));
            if (!found.origin && line.starts_with("origin:")) {
                found.origin = tessary::trim_white_space(line.substr(7));
            }
        }
        first = false;
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return found;
}

bool reference_verdict(const Headers& h, std::uint16_t port) {
    const std::string p = std::to_string(port);
    auto allowed = [&](std::string_view v) { return v == "127.0.0.1:" + p || v == "localhost:" + p; };
    if (!h.host || !allowed(*h.host)) return false;
    return !h.origin || (h.origin->starts_with("http://") && allowed(std::string_view(*h.origin).substr(7)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto port = static_cast<std::uint16_t>(data[0] | data[1] << 8);
    const std::string_view buffer(reinterpret_cast<const char*>(data + 2), size - 2);

    const auto end = tessary::find_head_end(buffer);
    const std::size_t at = buffer.find("\r\n\r\n");
    FUZZ_CHECK(end ? *end == at : at == std::string_view::npos);
    // A buffer without its terminator is checked whole, so every input reaches the rule.
    const std::string_view head = buffer.substr(0, end.value_or(buffer.size()));

    const std::string lower = tessary::ascii_lower(tessary::utf8_lossy(head));
    const Headers expected = reference_headers(head);
    FUZZ_CHECK(tessary::find_head_header(lower, "host:") == expected.host);
    FUZZ_CHECK(tessary::find_head_header(lower, "origin:") == expected.origin);
    FUZZ_CHECK(tessary::check_proxy_head(head, port) == reference_verdict(expected, port));
    return 0;
}
