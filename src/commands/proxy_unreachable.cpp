#include "commands/proxy_unreachable.hpp"

#include <string_view>

namespace tessary {

namespace {

constexpr std::string_view kStatus = "502 Bad Gateway";

// Letters, digits and hyphens, starting with a letter: all a lang attribute needs, and nothing
// that could leave it.
bool plain_language_tag(std::string_view tag) {
    if (tag.empty() || tag.size() > 35) return false;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(tag.front())) return false;
    for (char c : tag) {
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '-') return false;
    }
    return true;
}

void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
}

// The headline as title and heading, then the detail when there is one, then the status.
std::string notice_answer(const std::optional<std::string>& language, const std::optional<std::string>& headline,
                          const std::optional<std::string>& detail) {
    const bool has_headline = headline && !headline->empty();
    const std::string_view shown = has_headline ? std::string_view(*headline) : kStatus;

    std::string page = "<!doctype html><html";
    if (language && plain_language_tag(*language)) {
        page += " lang=\"";
        page += *language;
        page += '"';
    }
    page += "><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\"><title>";
    append_escaped(page, shown);
    page +=
        "</title><style>body{font-family:sans-serif;margin:2rem;color:#1f2329}"
        "h1{font-size:1.25rem}p{color:#555b66}</style></head><body><main><h1>";
    append_escaped(page, shown);
    page += "</h1>";
    if (has_headline && detail && !detail->empty()) {
        page += "<p>";
        append_escaped(page, *detail);
        page += "</p>";
    }
    if (has_headline) {
        page += "<p>";
        page += kStatus;
        page += "</p>";
    }
    page += "</main></body></html>";

    std::string answer = "HTTP/1.1 ";
    answer += kStatus;
    answer +=
        "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
        "Content-Length: ";
    answer += std::to_string(page.size());
    answer += "\r\n\r\n";
    answer += page;
    return answer;
}

}  // namespace

std::string proxy_unreachable_answer(const UnreachableNotice& notice) {
    return notice_answer(notice.language, notice.text, std::nullopt);
}

std::string proxy_certificate_changed_answer(const UnreachableNotice& notice) {
    if (!notice.certificate_changed || notice.certificate_changed->empty()) return proxy_unreachable_answer(notice);
    return notice_answer(notice.language, notice.certificate_changed, notice.certificate_changed_hint);
}

ProxyNotices proxy_notices(const UnreachableNotice& notice) {
    return {proxy_unreachable_answer(notice), proxy_certificate_changed_answer(notice)};
}

}  // namespace tessary
