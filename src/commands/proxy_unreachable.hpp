#pragma once
// What the browser gets when the proxy gives up on the controller before any byte of an answer
// has come back: a short 502 page instead of a silent close, which a frame would take for
// nothing and keep showing its old page.

#include <optional>
#include <string>

namespace tessary {

// Handed over by the user interface, which knows the user's language; the host holds no texts.
struct UnreachableNotice {
    std::optional<std::string> language;  // the page's language tag, e.g. "de"
    std::optional<std::string> text;      // the sentence shown, already in that language
    // Said instead when the controller presented another certificate than the pinned one: the
    // headline, and what the user can do about it.
    std::optional<std::string> certificate_changed;
    std::optional<std::string> certificate_changed_hint;
};

// The answers of one proxy, worded once at its start.
struct ProxyNotices {
    std::string unreachable;
    std::string certificate_changed;
};

// The whole answer: status line, headers and page. A language that is not a plain tag is left
// out; without a text the page shows only the status.
std::string proxy_unreachable_answer(const UnreachableNotice& notice);

// The answer after a TLS handshake that failed on the pin: the certificate-changed headline and
// its hint; without a headline, the unreachable answer.
std::string proxy_certificate_changed_answer(const UnreachableNotice& notice);

ProxyNotices proxy_notices(const UnreachableNotice& notice);

}  // namespace tessary
