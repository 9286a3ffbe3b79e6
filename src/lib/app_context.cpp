#include "lib/app_context.hpp"

#include <brotli/decode.h>
#include <png.h>

#include <algorithm>
#include <charconv>

namespace tessary {

namespace {

std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
}

}  // namespace

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
    SemanticVersion v;
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (v.build.empty()) return std::nullopt;
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre_release = std::string(text.substr(dash + 1));
        if (v.pre_release.empty()) return std::nullopt;
        text = text.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        auto n = parse_number(text.substr(0, dot));
        if (!n) return std::nullopt;
        *parts[i] = *n;
        text = i < 2 ? text.substr(dot + 1) : std::string_view();
    }
    return v;
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative match with one backtrack point for the last "*".
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

namespace {

bool grant_matches(const CommandGrant& g, std::string_view window_label, std::string_view webview_label,
                   bool local_origin) {
    if (g.local_origin_only && !local_origin) return false;
    bool window_ok = std::any_of(g.windows.begin(), g.windows.end(),
                                 [&](const std::string& p) { return glob_match(p, window_label); });
    bool webview_ok = std::any_of(g.webviews.begin(), g.webviews.end(),
                                  [&](const std::string& p) { return glob_match(p, webview_label); });
    return window_ok || webview_ok;
}

}  // namespace

std::optional<std::vector<const CommandScope*>> AccessList::decide(std::string_view plugin, std::string_view command,
                                                                   std::string_view window_label,
                                                                   std::string_view webview_label,
                                                                   bool local_origin) const {
    std::string key = std::string(plugin) + "|" + std::string(command);
    if (auto d = denied.find(key); d != denied.end()) {
        for (const auto& g : d->second) {
            if (grant_matches(g, window_label, webview_label, local_origin)) return std::nullopt;
        }
    }
    auto a = allowed.find(key);
    if (a == allowed.end()) return std::nullopt;
    std::optional<std::vector<const CommandScope*>> result;
    for (const auto& g : a->second) {
        if (!grant_matches(g, window_label, webview_label, local_origin)) continue;
        if (!result) result.emplace();
        if (g.scope && *g.scope < scopes.size()) result->push_back(&scopes[*g.scope]);
    }
    return result;
}

bool url_in_scopes(const std::vector<const CommandScope*>& scopes, std::string_view url) {
    auto matches = [&](const nlohmann::json& entry) {
        if (!entry.is_object()) return false;
        auto it = entry.find("url");
        return it != entry.end() && it->is_string() && glob_match(it->get<std::string>(), url);
    };
    bool allowed = false;
    for (const auto* s : scopes) {
        if (std::any_of(s->deny.begin(), s->deny.end(), matches)) return false;
        if (std::any_of(s->allow.begin(), s->allow.end(), matches)) allowed = true;
    }
    return allowed;
}

std::optional<WindowIcon> decode_png_icon(std::span<const std::uint8_t> png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
    image.format = PNG_FORMAT_RGBA;
    if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096) {
        png_image_free(&image);
        return std::nullopt;
    }
    WindowIcon icon;
    icon.width = image.width;
    icon.height = image.height;
    icon.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return icon;
}

EmbeddedAssets::EmbeddedAssets(std::vector<EmbeddedAsset> entries, std::vector<std::string> csp_hashes)
    : entries_(std::move(entries)), csp_hashes_(std::move(csp_hashes)) {
    std::sort(entries_.begin(), entries_.end(),
              [](const EmbeddedAsset& a, const EmbeddedAsset& b) { return a.path < b.path; });
}

const EmbeddedAsset* EmbeddedAssets::find(std::string_view path) const {
    if (path == "/") path = "/index.html";
    auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                               [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
    if (it == entries_.end() || it->path != path) return nullptr;
    return &*it;
}

std::optional<std::string> EmbeddedAssets::get(std::string_view path) const {
    const auto* asset = find(path);
    if (!asset) return std::nullopt;
    auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    std::size_t avail_in = asset->brotli.size();
    const std::uint8_t* next_in = asset->brotli.data();
    BrotliDecoderResult r;
    do {
        std::uint8_t buffer[16384];
        std::size_t avail_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

std::string_view asset_mime_type(std::string_view path) {
    static const std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html"},        {".js", "text/javascript"},   {".mjs", "text/javascript"},
        {".css", "text/css"},          {".json", "application/json"}, {".png", "image/png"},
        {".svg", "image/svg+xml"},     {".ico", "image/x-icon"},     {".jpg", "image/jpeg"},
        {".webp", "image/webp"},       {".woff2", "font/woff2"},     {".woff", "font/woff"},
        {".ttf", "font/ttf"},          {".txt", "text/plain"},       {".wasm", "application/wasm"},
        {".webmanifest", "application/manifest+json"},
    };
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return "application/octet-stream";
    }
    auto ext = path.substr(dot);
    for (const auto& [e, type] : types) {
        if (e == ext) return type;
    }
    return "application/octet-stream";
}

std::string csp_header_value(const ContentSecurityPolicy& csp) {
    std::string out;
    for (const auto& [directive, sources] : csp) {
        if (!out.empty()) out += "; ";
        out += directive;
        if (!sources.empty()) out += " " + sources;
    }
    return out;
}

const WindowConfig* AppContext::window(std::string_view label) const {
    for (const auto& w : windows) {
        if (w.label == label) return &w;
    }
    return nullptr;
}

}  // namespace tessary
