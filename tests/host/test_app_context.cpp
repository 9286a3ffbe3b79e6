/*
 * Checks the AppContext built from the fixture assets: package data, the main window, the content
 * security policy and the decoded icon. It also tests the access list's per-command decisions and
 * URL scopes, glob matching, exact-path asset lookup with MIME types, and strict semantic-version
 * parsing. Every test reads one shared context.
 */
#include "lib/app_context.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace tessary {
EmbeddedAssets fixture_assets();  // generated from tests/host/fixtures/dist

namespace {

const AppContext& context() {
    // A function-local static, so the fixture assets are parsed once per test program and every
    // test reads the same context.
    static const AppContext c = build_app_context(fixture_assets());
    return c;
}

TEST(AppContext, CarriesPackageWindowAndPolicy) {
    const auto& c = context();
    EXPECT_EQ(c.package.product_name, "Tessary");
    EXPECT_EQ(c.package.identifier, "com.app.tessary");
    EXPECT_EQ(c.package.version, "2.3.0");
    EXPECT_EQ(c.package.semver, (SemanticVersion{2, 3, 0, "", ""}));
    EXPECT_EQ(c.package.description, "Tessary - Halden M7 Controller App");
    ASSERT_EQ(c.windows.size(), 1u);
    const auto* w = c.window("main");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->title, "Tessary");
    EXPECT_EQ(w->url, "index.html");
    // Pairs let width and height be checked in one expectation.
    EXPECT_EQ(std::make_pair(w->width, w->height), std::make_pair(1024.0, 700.0));
    EXPECT_EQ(std::make_pair(w->min_width, w->min_height), std::make_pair(700.0, 500.0));
    EXPECT_FALSE(w->zoom_hotkeys);

    const ContentSecurityPolicy expected{
        {"base-uri", "'self'"},
        {"connect-src", "'self'"},
        {"default-src", "'self'"},
        {"font-src", "'self' data:"},
        // A controller's page saves a file it made itself by sending its frame to it.
        {"frame-src", "http: blob: data:"},
        {"img-src", "'self' data:"},
        {"object-src", "'none'"},
        {"script-src", "'self'"},
        {"style-src", "'self' 'unsafe-inline'"},
    };
    // The whole map is compared, so an extra or missing directive also fails.
    EXPECT_EQ(c.security.csp, expected);
    EXPECT_EQ(c.security.untouched_directives, std::vector<std::string>{"style-src"});
    // Directives are joined with "; " and each name is followed by a space and its value.
    EXPECT_EQ(csp_header_value({{"a", "x"}, {"b", "'none'"}}), "a x; b 'none'");
    EXPECT_EQ(c.plugin_config, (nlohmann::json{{"http", {{"scopeRedirects", true}}}}));
}

TEST(AppContext, DecodesTheWindowIcon) {
    const auto& c = context();
    ASSERT_TRUE(c.icon);
    EXPECT_GT(c.icon->width, 0u);
    // Four bytes per pixel: a 32×32 icon, for example, holds 4096 bytes.
    EXPECT_EQ(c.icon->rgba.size(), std::size_t{c.icon->width} * c.icon->height * 4);

    // A damaged image gives no icon rather than a failure.
    const std::uint8_t junk[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
    // Neither a cut-off PNG signature nor empty input throws; both give no icon.
    EXPECT_FALSE(decode_png_icon(junk));
    EXPECT_FALSE(decode_png_icon({}));
}

TEST(AccessList, GrantsOnlyListedCommandsToTheMainWindowOfTheOwnOrigin) {
    const auto& access = context().access;
    struct Case {
        const char* plugin;
        const char* command;
        const char* window;
        bool local;
        bool allowed;
    } cases[] = {
        {"http", "fetch", "main", true, true},
        {"http", "fetch_send", "main", true, true},
        {"http", "fetch_read_body", "main", true, true},
        {"http", "fetch_cancel", "main", true, true},
        {"http", "fetch_cancel_body", "main", true, true},
        {"resources", "close", "main", true, true},
        {"shell", "open", "main", true, true},
        {"window", "set_title", "main", true, true},
        {"event", "listen", "main", true, true},
        {"event", "unlisten", "main", true, true},
        {"shell", "execute", "main", true, false},
        {"shell", "spawn", "main", true, false},
        {"shell", "kill", "main", true, false},
        {"shell", "stdin_write", "main", true, false},
        {"window", "close", "main", true, false},
        {"http", "fetch", "other", true, false},   // another window label
        {"http", "fetch", "main", false, false},   // a frame of another origin
        {"shell", "open", "main", false, false},
        {"window", "set_title", "mainx", true, false},
    };
    for (const auto& c : cases) {
        // The same label fills both window arguments, so the rows vary only plugin, command, label
        // and the origin flag.
        auto d = access.decide(c.plugin, c.command, c.window, c.window, c.local);
        EXPECT_EQ(d.has_value(), c.allowed) << c.plugin << "|" << c.command << " from " << c.window;
    }
    auto fetch = access.decide("http", "fetch", "main", "main", true);
    ASSERT_TRUE(fetch);
    // fetch is granted with one scope, while shell open is granted with an empty scope list; an
    // allowed decision may therefore hold no scopes.
    EXPECT_EQ(fetch->size(), 1u);
    EXPECT_TRUE(access.decide("shell", "open", "main", "main", true)->empty());
}

TEST(AccessList, HoldsFetchesAndRedirectsToTheVersionFile) {
    // Dereferencing relies on the fetch grant checked in the previous test.
    auto scopes = *context().access.decide("http", "fetch", "main", "main", true);
    const std::string version = "https://www.halden.com/tessary/version.xml";
    EXPECT_TRUE(url_in_scopes(scopes, version));
    for (const char* refused : {
             "http://www.halden.com/tessary/version.xml",     // plain http
             "https://www.halden.com/tessary/version.xml?x",  // a query
             "https://www.halden.com/tessary/version.xml2",
             "https://www.halden.com/tessary/",
             "https://evil.example/tessary/version.xml",      // a redirect's target elsewhere
             "http://192.168.1.10/dynamic/appinfo",           // a controller
             "http://127.0.0.1:8080/",
         }) {
        EXPECT_FALSE(url_in_scopes(scopes, refused)) << refused;
    }
    // An empty scope list reaches no URL at all, not every URL.
    EXPECT_FALSE(url_in_scopes({}, version));  // no scope, nothing reachable

    // One allow entry and one deny entry: a URL that matches both is refused.
    CommandScope with_deny{{nlohmann::json{{"url", "https://a.example/*"}}}, {nlohmann::json{{"url", "*/secret"}}}};
    EXPECT_TRUE(url_in_scopes({&with_deny}, "https://a.example/x"));
    EXPECT_FALSE(url_in_scopes({&with_deny}, "https://a.example/secret"));
}

TEST(Glob, MatchesStarsAndSingleCharacters) {
    EXPECT_TRUE(glob_match("main", "main"));
    EXPECT_FALSE(glob_match("main", "Main"));
    EXPECT_TRUE(glob_match("m*", "main"));
    EXPECT_TRUE(glob_match("*a*n*", "main"));
    EXPECT_TRUE(glob_match("ma?n", "main"));
    EXPECT_FALSE(glob_match("ma?n", "man"));
    // A star also matches the empty string, while an empty pattern matches only empty text.
    EXPECT_TRUE(glob_match("*", ""));
    EXPECT_FALSE(glob_match("", "x"));
}

TEST(EmbeddedAssets, LooksUpByExactPathAndServesTheEntryPage) {
    const auto& assets = context().assets;
    EXPECT_EQ(assets.size(), 3u);
    std::ifstream in(TESSARY_FIXTURE_DIST "/index.html", std::ios::binary);
    std::string index((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(index.empty());
    EXPECT_EQ(assets.get("/index.html"), index);
    // "/" serves the entry page, the same bytes as "/index.html".
    EXPECT_EQ(assets.get("/"), index);
    EXPECT_EQ(assets.get("/assets/app-1.js"), "console.log(\"fixture\");\n");
    // Lookups are exact: no case folding, no ".." or double-slash normalising, no query stripping
    // and no directory listing.
    for (const char* missing : {"", "index.html", "/INDEX.HTML", "/assets", "/assets/", "/assets/../index.html",
                                "/assets/app-1.js?x", "//index.html", "/nope"}) {
        EXPECT_FALSE(assets.get(missing)) << missing;
    }
    EXPECT_EQ(asset_mime_type("/index.html"), "text/html");
    EXPECT_EQ(asset_mime_type("/assets/a.js"), "text/javascript");
    EXPECT_EQ(asset_mime_type("/assets/f.woff2"), "font/woff2");
    // Only the last path segment's extension counts, so the dot in "assets.d" gives no type.
    EXPECT_EQ(asset_mime_type("/assets.d/noext"), "application/octet-stream");

    // Damaged compressed data is no asset rather than garbage.
    static const std::uint8_t broken[] = {0xFF, 0xFF, 0xFF};
    // Three 0xFF bytes cannot be decompressed, so the lookup of "/" returns nothing.
    EmbeddedAssets bad({{"/index.html", broken}}, {});
    EXPECT_FALSE(bad.get("/"));
}

TEST(SemanticVersion, ParsesStrictly) {
    // The pre-release follows "-" and the build follows "+"; both are kept as written.
    EXPECT_EQ(SemanticVersion::parse("1.2.3-rc.1+b5"), (SemanticVersion{1, 2, 3, "rc.1", "b5"}));
    // Rejected: empty, two or four parts, a leading zero, a non-digit, an empty pre-release and a
    // "v" prefix.
    for (const char* bad : {"", "2.3", "2.3.0.1", "02.3.0", "2.x.0", "2.3.0-", "v2.3.0"}) {
        EXPECT_FALSE(SemanticVersion::parse(bad)) << bad;
    }
}

}  // namespace
}  // namespace tessary
