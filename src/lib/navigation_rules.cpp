/*
 * Pure string tests on addresses. Each one reads the scheme before the first colon or compares a
 * fixed prefix, with no other URL parsing.
 */
#include "lib/navigation_rules.hpp"

#include <string>

namespace tessary {

namespace {

// The scheme in lower case, or empty when `uri` has none.
std::string scheme_of(std::string_view uri) {
    auto colon = uri.find(':');
    // No colon, or a colon as the first character, means no scheme; so does any character other
    // than a letter, digit, '+', '-' or '.' before the colon. For example, "c:/x" gives "c", but
    // "a b:x" gives an empty scheme.
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string scheme;
    for (char c : uri.substr(0, colon)) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '-' || c == '.';
        if (!ok) return {};
        scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    return scheme;
}

}  // namespace

bool is_app_origin(std::string_view uri) {
    if (!uri.starts_with(kAppOrigin)) return false;
    if (uri.size() == kAppOrigin.size()) return true;
    char next = uri[kAppOrigin.size()];
    return next == '/' || next == '?' || next == '#';
}

bool is_app_scheme(std::string_view uri) { return scheme_of(uri) == "app"; }

bool may_navigate(std::string_view uri) {
    auto scheme = scheme_of(uri);
    if (scheme == "app" || scheme == "http" || scheme == "https" || scheme == "blob" || scheme == "data") return true;
    return uri == "about:blank" || uri == "about:srcdoc";
}

bool may_show(std::string_view uri, bool main_frame) {
    if (!may_navigate(uri)) return false;
    // The main frame accepts only the app origin; a subframe accepts anything allowed except the
    // app's scheme.
    return main_frame ? is_app_origin(uri) : !is_app_scheme(uri);
}

bool opens_in_browser(std::string_view uri) {
    auto scheme = scheme_of(uri);
    return (scheme == "http" || scheme == "https") && uri.size() > scheme.size() + 3 &&
           uri.substr(scheme.size(), 3) == "://";
}

}  // namespace tessary
