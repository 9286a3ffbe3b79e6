/*
 * Table tests of the navigation rules. may_navigate says whether any request may be made, and
 * may_show says whether the main frame (true) or another frame may display an address.
 * opens_in_browser picks the addresses handed to the browser.
 */
#include "lib/navigation_rules.hpp"

#include <gtest/gtest.h>

namespace tessary {
namespace {

TEST(NavigationRules, TheMainFrameShowsOnlyTheAppAndNoOtherFrameShowsItsScheme) {
    const struct {
        const char* uri;
        bool requested;   // may a request be made at all
        bool main_frame;  // may the main frame show it
        bool sub_frame;   // may any other frame show it
    } cases[] = {
        {"app://localhost/", true, true, false},
        {"app://localhost", true, true, false},
        {"app://localhost/index.html?x#y", true, true, false},
        {"APP://localhost/", true, false, false},  // WebKit spells schemes in lower case
        {"app://localhost.example/", true, false, false},
        {"app://other/", true, false, false},
        {"app:", true, false, false},
        {"http://127.0.0.1:40123/webserver.html", true, false, true},
        {"https://192.168.1.20:443/webserver.html#st=x", true, false, true},
        {"about:blank", true, false, true},
        {"about:srcdoc", true, false, true},
        {"data:text/html,<p>x", true, false, true},
        {"blob:http://127.0.0.1:40123/0c1d", true, false, true},
        {"file:///home/user/drop.html", false, false, false},
        {"FILE:///etc/passwd", false, false, false},
        {"about:config", false, false, false},
        {"ftp://host/x", false, false, false},
        {"", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(may_navigate(c.uri), c.requested) << c.uri;
        EXPECT_EQ(may_show(c.uri, true), c.main_frame) << c.uri;
        EXPECT_EQ(may_show(c.uri, false), c.sub_frame) << c.uri;
    }
}

// Only http and https addresses that have a host go to the browser, with the scheme matched in any
// case. A bare scheme, other schemes and look-alikes such as httpx are refused.
TEST(NavigationRules, OnlyWebAddressesGoToTheBrowser) {
    for (const char* uri : {"http://example.com/", "https://www.halden.com/x", "HTTPS://host/"})
        EXPECT_TRUE(opens_in_browser(uri)) << uri;
    for (const char* uri : {"http://", "https:", "file:///x", "app://localhost/", "mailto:a@b", "javascript:x", "httpx://a"})
        EXPECT_FALSE(opens_in_browser(uri)) << uri;
}

}  // namespace
}  // namespace tessary
