/*
 * Checks the pure pieces of the proxy's first-head handling and its error pages without any
 * sockets: the fixed 403 answer, the 502 pages built from an UnreachableNotice, the search for the
 * end of a head, the lookup of one header, and the Host and Origin check. Each test runs a table
 * of cases through one function and compares the result. The page tests split each answer at its
 * first blank line, so the Content-Length header can be checked against the byte size of what
 * follows it.
 */
#include "commands/proxy_head.hpp"
#include "commands/proxy_unreachable.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessary {
namespace {

// The size is traced from the text: the status line is 24 bytes, "Content-Length: 0" plus its CRLF
// is 19, "Connection: close" plus its CRLF is 19, and the closing blank line is 2, which makes 64.
TEST(ProxyHead, ForbiddenAnswerIsTheFixedSixtyFourBytes) {
    EXPECT_EQ(kProxyForbidden.size(), 64u);
    EXPECT_EQ(kProxyForbidden, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// The page a browser gets for a controller that cannot be reached: a complete answer whose
// length is right, with the user interface's words and language, and nothing of them that
// could leave the text or the lang attribute.
TEST(ProxyUnreachable, AnswerIsACompletePageInTheGivenLanguage) {
    struct Case {
        const char* what;
        UnreachableNotice notice;
        // This holds the whole opening tag, so a language that is refused or empty must leave a
        // bare "<html>" with no lang attribute at all.
        std::string lang;      // the html element's opening as it must appear
        std::string headline;  // the title and heading
    };
    const Case cases[] = {
        {"German", {"de", "Keine Verbindung zum aktivierten Netzwerk"}, "<html lang=\"de\">",
         "Keine Verbindung zum aktivierten Netzwerk"},
        {"Chinese with a script subtag", {"zh-Hans", "未连接到已启用的网络"}, "<html lang=\"zh-Hans\">",
         "未连接到已启用的网络"},
        {"markup in the text", {"en", "<b>&\"'</b>"}, "<html lang=\"en\">", "&lt;b&gt;&amp;&quot;&#39;&lt;/b&gt;"},
        {"a language that would leave its attribute", {"de\" onload=\"x", "Text"}, "<html>", "Text"},
        {"an empty language", {"", "Text"}, "<html>", "Text"},
        {"nothing given", {}, "<html>", "502 Bad Gateway"},
        {"an empty text", {"en", ""}, "<html lang=\"en\">", "502 Bad Gateway"},
    };
    // The title and h1 are checked separately, so a headline that shows up in only one of them
    // fails the case.
    for (const auto& c : cases) {
        const std::string answer = proxy_unreachable_answer(c.notice);
        const auto end = answer.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << c.what;
        // The head keeps the CRLF that ends its last header line, so a search for "\r\n" + header
        // + "\r\n" also matches when that header comes last.
        const std::string head = answer.substr(0, end + 2);
        const std::string page = answer.substr(end + 4);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << c.what;
        EXPECT_NE(head.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos) << c.what;
        EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << c.what;
        // The length is counted in bytes, not characters, so each Chinese character in the second
        // case adds three bytes to it.
        EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(page.size()) + "\r\n"), std::string::npos)
            << c.what;
        EXPECT_TRUE(page.starts_with("<!doctype html>" + c.lang)) << c.what << ": " << page;
        EXPECT_NE(page.find("<title>" + c.headline + "</title>"), std::string::npos) << c.what << ": " << page;
        EXPECT_NE(page.find("<h1>" + c.headline + "</h1>"), std::string::npos) << c.what << ": " << page;
        // A language that could leave its attribute, or markup in the text, must never show up raw
        // in the page, wherever it might land.
        EXPECT_EQ(page.find("onload"), std::string::npos) << c.what;
        EXPECT_EQ(page.find("<b>"), std::string::npos) << c.what;
    }
}

// After a handshake that failed on the pin: the certificate-changed headline, then what to do,
// both escaped; without a headline of its own, the page of a controller that cannot be reached.
TEST(ProxyUnreachable, CertificateChangedAnswerSaysSoWhenWorded) {
    struct Case {
        const char* what;
        UnreachableNotice notice;
        std::string headline;
        // An empty hint means nothing at all between the h1 and the status paragraph, not an empty
        // paragraph.
        std::string hint;  // the paragraph after the heading; empty: none but the status
    };
    const Case cases[] = {
        {"German", {"de", "Keine Verbindung", "Sicherheitszertifikat geändert", "Öffnen Sie das Modul erneut."},
         "Sicherheitszertifikat geändert", "<p>Öffnen Sie das Modul erneut.</p>"},
        {"markup in both", {"en", "x", "<i>changed</i>", "a & <b>b</b>"}, "&lt;i&gt;changed&lt;/i&gt;",
         "<p>a &amp; &lt;b&gt;b&lt;/b&gt;</p>"},
        {"a headline without a hint", {"en", "x", "Changed", std::nullopt}, "Changed", ""},
    };
    for (const auto& c : cases) {
        const std::string answer = proxy_certificate_changed_answer(c.notice);
        ASSERT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << c.what;
        const std::string page = answer.substr(answer.find("\r\n\r\n") + 4);
        EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(page.size()) + "\r\n"), std::string::npos)
            << c.what;
        // The language is dereferenced directly, which works because each case in this table sets
        // it.
        EXPECT_TRUE(page.starts_with("<!doctype html><html lang=\"" + *c.notice.language + "\">")) << c.what;
        EXPECT_NE(page.find("<title>" + c.headline + "</title>"), std::string::npos) << c.what << ": " << page;
        // The headline, the optional hint and the status paragraph must come one right after
        // another, in this order.
        EXPECT_NE(page.find("<h1>" + c.headline + "</h1>" + c.hint + "<p>502 Bad Gateway</p>"), std::string::npos)
            << c.what << ": " << page;
        EXPECT_EQ(page.find("<b>"), std::string::npos) << c.what;
    }
    // A headline that is missing or empty falls back to exactly the unreachable page, even when a
    // hint is given.
    for (const UnreachableNotice& unworded : {UnreachableNotice{"de", "Keine Verbindung"},
                                              UnreachableNotice{"de", "Keine Verbindung", "", "Hinweis"}}) {
        EXPECT_EQ(proxy_certificate_changed_answer(unworded), proxy_unreachable_answer(unworded));
    }
}

TEST(ProxyHead, FindsTheFirstTerminatorAnywhereInTheBuffer) {
    EXPECT_EQ(find_head_end(""), std::nullopt);
    // Three bytes of the terminator are not enough to end a head.
    EXPECT_EQ(find_head_end("\r\n\r"), std::nullopt);
    EXPECT_EQ(find_head_end("\r\n\r\n"), 0u);
    // The result is the offset where the first terminator begins: "GET / HTTP/1.1\r\n" is 16 bytes
    // and "Host: a" is 7, which gives 23. A second terminator in the body is ignored.
    EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\nHost: a\r\n\r\nbody\r\n\r\n"), 23u);
    // LF-only line ends never complete a head.
    EXPECT_EQ(find_head_end("GET / HTTP/1.1\nHost: a\n\n"), std::nullopt);
}

// The name is matched byte for byte at the start of a line, and the request line is skipped. A
// header that is present but empty gives "", while a missing one gives nullopt. When the header
// appears more than once, the first one wins.
TEST(ProxyHead, FindHeadHeader) {
    struct Case {
        const char* what;
        std::string head;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {"plain", "get / http/1.1\r\nhost: a:1", "a:1"},
        {"white space around the value", "get / http/1.1\r\nhost:  \t a:1 \t", "a:1"},
        {"LF only", "get / http/1.1\nhost: a:1\nx: y", "a:1"},
        {"only one CR dropped", "get / http/1.1\r\nhost: a:1\r\r\n", "a:1"},
        {"empty value", "get / http/1.1\r\nhost:\r\n", ""},
        {"first of two", "get / http/1.1\r\nhost: a:1\r\nhost: b:2", "a:1"},
        {"request line is skipped", "host: a:1\r\nx: y", std::nullopt},
        {"space before the colon", "get / http/1.1\r\nhost : a:1", std::nullopt},
        {"leading blank", "get / http/1.1\r\n host: a:1", std::nullopt},
        {"shorter than the prefix", "get / http/1.1\r\nhos", std::nullopt},
        {"compared byte for byte", "get / http/1.1\r\nHost: a:1", std::nullopt},
        {"longer name", "get / http/1.1\r\nhostname: a:1", std::nullopt},
        {"no header lines", "get / http/1.1", std::nullopt},
    };
    for (const auto& c : cases) {
        // The lookup is case-sensitive, so the heads in this table are written in lowercase and
        // the mixed-case "Host:" is not found.
        EXPECT_EQ(find_head_header(c.head, "host:"), c.host) << c.what;
    }
}

TEST(ProxyHead, AllowsOnlyTheProxysOwnLoopbackOrigin) {
    struct Case {
        const char* what;
        std::string lines;  // header lines after the request line
        bool accepted;
    };
    const Case cases[] = {
        {"Host 127.0.0.1", "Host: 127.0.0.1:5123", true},
        {"Host localhost", "Host: localhost:5123", true},
        {"capitals in name and value", "HOST: LocalHost:5123", true},
        {"white space around the value", "host:\t 127.0.0.1:5123  ", true},
        {"allowed Origin", "Host: 127.0.0.1:5123\r\nOrigin: http://127.0.0.1:5123", true},
        {"Origin in capitals", "Host: 127.0.0.1:5123\r\nORIGIN: HTTP://LOCALHOST:5123", true},
        {"Host and Origin differ, both allowed", "Host: 127.0.0.1:5123\r\nOrigin: http://localhost:5123", true},
        {"the reverse", "Host: localhost:5123\r\nOrigin: http://127.0.0.1:5123", true},
        {"two Host lines, first allowed", "Host: 127.0.0.1:5123\r\nHost: evil.example", true},
        {"two Host lines, first refused", "Host: evil.example\r\nHost: 127.0.0.1:5123", false},
        {"no Host", "Origin: http://127.0.0.1:5123", false},
        {"no headers", "", false},
        {"white space before the colon", "Host : 127.0.0.1:5123", false},
        {"leading blank", " Host: 127.0.0.1:5123", false},
        {"without port", "Host: 127.0.0.1", false},
        {"another port", "Host: 127.0.0.1:5124", false},
        {"port with a leading zero", "Host: 127.0.0.1:05123", false},
        {"IPv6 loopback", "Host: [::1]:5123", false},
        {"other host", "Host: 192.168.1.5:5123", false},
        {"Origin null", "Host: 127.0.0.1:5123\r\nOrigin: null", false},
        {"Origin with trailing slash", "Host: 127.0.0.1:5123\r\nOrigin: http://127.0.0.1:5123/", false},
        {"Origin https", "Host: 127.0.0.1:5123\r\nOrigin: https://127.0.0.1:5123", false},
        {"Origin without scheme", "Host: 127.0.0.1:5123\r\nOrigin: 127.0.0.1:5123", false},
        {"empty Origin", "Host: 127.0.0.1:5123\r\nOrigin:", false},
        {"first Origin counts", "Host: 127.0.0.1:5123\r\nOrigin: null\r\nOrigin: http://127.0.0.1:5123", false},
        {"invalid UTF-8 in the value", "Host: 127.0.0.1:5123\xff", false},
        {"non-ASCII letter is not folded", "Host: 127.0.0.1:5123\r\nOrigin: http://\xc4\xb0ocalhost:5123", false},
    };
    for (const auto& c : cases) {
        std::string head = "GET / HTTP/1.1";
        // With no lines, the head is the request line alone, with no trailing CRLF.
        if (!c.lines.empty()) head += "\r\n" + c.lines;
        // The port is 5123 in each case, so "another port" fails only because of its 5124, and
        // "05123" fails even though it has the same value.
        EXPECT_EQ(check_proxy_head(head, 5123), c.accepted) << c.what;
    }
}

// Invalid UTF-8 in the request line or in another header does not cause a refusal here. Only the
// invalid byte inside the Host value itself does, as in the earlier table.
TEST(ProxyHead, InvalidUtf8ElsewhereDoesNotHideTheHost) {
    EXPECT_TRUE(check_proxy_head("GET /\xff\xfe HTTP/1.1\r\nX-Junk: \xc3\r\nHost: 127.0.0.1:80", 80));
}

}  // namespace
}  // namespace tessary
