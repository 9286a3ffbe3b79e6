#include "commands/proxy_head.hpp"

#include "util/text.hpp"

#include <array>

namespace tessary {

std::optional<std::size_t> find_head_end(std::string_view buffer) {
    auto at = buffer.find("\r\n\r\n");
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

std::optional<std::string> find_head_header(std::string_view head_text, std::string_view prefix) {
    std::size_t start = 0;
    bool request_line = true;
    while (start <= head_text.size()) {
        auto end = head_text.find('\n', start);
        if (end == std::string_view::npos) end = head_text.size();
        auto line = head_text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!request_line && line.substr(0, prefix.size()) == prefix) {
            return std::string(trim_white_space(line.substr(prefix.size())));
        }
        request_line = false;
        if (end == head_text.size()) break;
        start = end + 1;
    }
    return std::nullopt;
}

bool check_proxy_head(std::string_view head, std::uint16_t proxy_port) {
    // Lower-cased as a whole, so header names and values match in any case.
    const std::string text = ascii_lower(utf8_lossy(head));
    const std::string port = std::to_string(proxy_port);
    const std::array<std::string, 2> allowed{"127.0.0.1:" + port, "localhost:" + port};

    auto is_allowed = [&](std::string_view value, std::string_view scheme) {
        for (const auto& a : allowed) {
            if (value.size() == scheme.size() + a.size() && value.substr(0, scheme.size()) == scheme &&
                value.substr(scheme.size()) == a) {
                return true;
            }
        }
        return false;
    };

    auto host = find_head_header(text, "host:");
    if (!host || !is_allowed(*host, "")) return false;
    auto origin = find_head_header(text, "origin:");
    return !origin || is_allowed(*origin, "http://");
}

}  // namespace tessary
