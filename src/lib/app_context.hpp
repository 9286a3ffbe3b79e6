#pragma once
// The application context: the compiled-in configuration the shell receives at start-up
// (package, window, content-security policy, access list, plug-in settings, icon, assets).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

struct SemanticVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release, build;

    static std::optional<SemanticVersion> parse(std::string_view text);
    bool operator==(const SemanticVersion&) const = default;
};

struct PackageInfo {
    std::string product_name;
    std::string version;
    SemanticVersion semver;
    std::string identifier;
    std::string authors;
    std::string description;
    std::string package_name;  // lower case
};

struct WindowConfig {
    std::string label;
    std::string url;  // the embedded entry page, opened at the root path of the app's origin
    std::string title;
    double width = 0, height = 0;
    double min_width = 0, min_height = 0;
    bool create = true;
    bool resizable = true;
    bool visible = true;
    bool focus = true;
    bool zoom_hotkeys = false;
};

// Directive name to source text; the order carries no meaning.
using ContentSecurityPolicy = std::map<std::string, std::string>;

struct SecuritySettings {
    ContentSecurityPolicy csp;
    std::vector<std::string> untouched_directives;  // the shell adds nothing to these
};

// What one command scope lets a call reach; entries are JSON objects such as {"url": ...}.
struct CommandScope {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

struct CommandGrant {
    std::vector<std::string> windows;   // glob patterns of window labels
    std::vector<std::string> webviews;  // glob patterns of web-view labels
    bool local_origin_only = true;      // only page content of the app's own origin may call
    std::optional<std::size_t> scope;   // index into AccessList::scopes
};

// Who may call which plug-in command, keyed "plugin|command".
struct AccessList {
    std::map<std::string, std::vector<CommandGrant>> allowed;
    std::map<std::string, std::vector<CommandGrant>> denied;
    std::vector<CommandScope> scopes;

    // The scopes of the grants that let this caller run the command; nothing when refused.
    std::optional<std::vector<const CommandScope*>> decide(std::string_view plugin, std::string_view command,
                                                           std::string_view window_label,
                                                           std::string_view webview_label,
                                                           bool local_origin) const;
};

// True when a URL passes the scopes of a granted fetch: some "url" allow pattern matches and
// no deny pattern does. Patterns are globs ("*" any run, "?" one character).
bool url_in_scopes(const std::vector<const CommandScope*>& scopes, std::string_view url);

bool glob_match(std::string_view pattern, std::string_view text);

struct WindowIcon {
    std::vector<std::uint8_t> rgba;  // four bytes a pixel, top row first
    std::uint32_t width = 0, height = 0;
};

// A PNG image as RGBA pixels; nothing when it cannot be decoded.
std::optional<WindowIcon> decode_png_icon(std::span<const std::uint8_t> png);

struct EmbeddedAsset {
    std::string_view path;
    std::span<const std::uint8_t> brotli;
};

// The web application's files, brotli-compressed, looked up by exact path.
class EmbeddedAssets {
public:
    EmbeddedAssets() = default;
    EmbeddedAssets(std::vector<EmbeddedAsset> entries, std::vector<std::string> csp_hashes);

    // "/" serves the entry page "/index.html"; any other path must match an entry exactly.
    const EmbeddedAsset* find(std::string_view path) const;
    // The decompressed bytes; nothing when the path is no asset or its data is damaged.
    std::optional<std::string> get(std::string_view path) const;

    std::size_t size() const { return entries_.size(); }
    const std::vector<EmbeddedAsset>& entries() const { return entries_; }
    const std::vector<std::string>& csp_hashes() const { return csp_hashes_; }

private:
    std::vector<EmbeddedAsset> entries_;  // sorted by path
    std::vector<std::string> csp_hashes_;
};

// The MIME type served for an asset path, by its extension.
std::string_view asset_mime_type(std::string_view path);

// The policy as one header value: "directive source; directive source".
std::string csp_header_value(const ContentSecurityPolicy& csp);

struct AppContext {
    PackageInfo package;
    std::vector<std::string> bundle_icons;
    std::vector<WindowConfig> windows;
    SecuritySettings security;
    nlohmann::json plugin_config;
    AccessList access;
    std::optional<WindowIcon> icon;
    EmbeddedAssets assets;

    const WindowConfig* window(std::string_view label) const;
};

// Builds the context around the asset store; generated at build time from config/.
AppContext build_app_context(EmbeddedAssets assets);

// The web build embedded in the executable (generated at build time from the UI's output).
EmbeddedAssets embedded_ui_assets();

}  // namespace tessary
