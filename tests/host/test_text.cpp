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
        {"\x80\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // lone continuation bytes: each
        {"\xF0\x9F\x98" "x", "\xEF\xBF\xBD" "x"},                  // truncated 4-byte sequence: one
        {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong 3-byte: each byte
        {"\xF5\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // no lead byte above F4
    };
    cases[7].out = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
    }
}

TEST(Utf8Step, DecodesACharacterOrCoversTheMaximalInvalidSubpart) {
    struct Case {
        std::string in;
        char32_t code;
        std::size_t size;
        bool valid;
    } cases[] = {
        {"A", U'A', 1, true},
        {"\xC3\xA9!", U'\u00E9', 2, true},
        {"\xE2\x82\xAC", U'\u20AC', 3, true},
        {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
        {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, true},
        {"\xE2\x82", 0, 2, false},          // ends early
        {"\xE2\x82" "A", 0, 2, false},      // cut by a byte that does not continue it
        {"\xF0\x9F\x98", 0, 3, false},
        {"\xED\xA0\x80", 0, 1, false},     // a surrogate fails at its second byte
        {"\xE0\x9F\xBF", 0, 1, false},     // overlong
        {"\xF4\x90\x80\x80", 0, 1, false}, // above U+10FFFF
        {"\xC1\xBF", 0, 1, false},
        {"\x80", 0, 1, false},
        {"\xFF", 0, 1, false},
    };
    for (const auto& c : cases) {
        const Utf8Step step = decode_utf8_at(c.in, 0);
        EXPECT_EQ(step.valid, c.valid) << c.in;
        EXPECT_EQ(step.size, c.size) << c.in;
        if (c.valid) {
            EXPECT_EQ(step.code, c.code) << c.in;
            std::string back;
            append_utf8(step.code, back);
            EXPECT_EQ(back, c.in.substr(0, c.size));
        }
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
