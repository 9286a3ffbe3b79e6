#include "util/text.hpp"

#include <gtest/gtest.h>

namespace tessary {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},                                  // é stays
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},                       // lone invalid byte
        {"\xE2\x82", "\xEF\xBF\xBD"},                             // truncated 3-byte sequence: one U+FFFD
        {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong
        {"\xF4\x90\x80\x80", std::string(4 * 3, '\0')},           // above U+10FFFF, filled below
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                 // emoji stays
    };
    cases[7].out = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
    }
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_white_space(" \t\r\n x y \x0B\x0C"), "x y");
    EXPECT_EQ(trim_white_space("\xC2\xA0" "a" "\xE3\x80\x80"), "a");         // U+00A0, U+3000
    EXPECT_EQ(trim_white_space("\xE2\x80\xAF" "a" "\xC2\x85"), "a");         // U+202F, U+0085
    EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");     // U+200B is not white space
    EXPECT_EQ(trim_white_space("a\xFF "), "a\xFF");                          // invalid byte is kept
    EXPECT_EQ(trim_white_space("   "), "");
    EXPECT_EQ(trim_white_space(""), "");
}

TEST(Split, TokensAcrossLines) {
    auto t = split_white_space("HTTP/1.0\r\n204 x\xE2\x80\x80y");
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0], "HTTP/1.0");
    EXPECT_EQ(t[1], "204");
    EXPECT_EQ(t[2], "x");
    EXPECT_EQ(t[3], "y");
    EXPECT_TRUE(split_white_space(" \n ").empty());
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
    EXPECT_EQ(ascii_lower("Content-LENGTH: \xC3\x89"), "content-length: \xC3\x89");
    EXPECT_TRUE(equals_ignore_ascii_case("LocaTion", "location"));
    EXPECT_FALSE(equals_ignore_ascii_case("location ", "location"));
}

}  // namespace
}  // namespace tessary
