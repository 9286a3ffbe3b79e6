// The number readers inside address texts and HTTP answers, side by side on the same inputs:
// each reader keeps its own rules for signs, blanks, leading zeros and range.
#include "commands/http_message.hpp"
#include "commands/subnet_scan.hpp"
#include "util/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace tessary {
namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
using N = std::optional<std::uint64_t>;
constexpr N no = std::nullopt;

std::optional<std::uint64_t> status_of(const std::string& token) {
    const auto status = parse_http_response("HTTP/1.0 " + token + "\r\n\r\n").status;
    return status == 0 ? no : N(status);
}

std::optional<std::uint64_t> port_of(const std::string& text) {
    const auto endpoint = parse_socket_address_v4("1.2.3.4:" + text);
    return endpoint ? N(endpoint->port()) : no;
}

std::optional<std::uint64_t> first_octet_of(const std::string& text) {
    const auto endpoint = parse_socket_address_v4(text + ".2.3.4:80");
    return endpoint ? N(endpoint->address().to_v4().to_bytes()[0]) : no;
}

TEST(DecimalReaders, EachReaderKeepsItsRules) {
    struct Case {
        std::string text;
        N content_length;  // one '+', any zeros, 64-bit; the header value is trimmed first
        N status;          // the second token of the status line; 16-bit; 0 counts as none here
        N port;            // digits only, zeros allowed, at most five characters, 16-bit
        N octet;           // digits only, no leading zero, 8-bit
        std::uint64_t sort_key;  // one '+', any zeros, 8-bit; 0 for anything else
    };
    const Case cases[] = {
        {"", no, no, no, no, 0},
        {"0", 0, no, 0, 0, 0},
        {"00", 0, no, 0, no, 0},
        {"007", 7, 7, 7, no, 7},
        {"+5", 5, 5, no, no, 5},
        {"++5", no, no, no, no, 0},
        {"+", no, no, no, no, 0},
        {"-", no, no, no, no, 0},
        {"-5", no, no, no, no, 0},
        {" 5", 5, 5, no, no, 0},
        {"5 ", 5, 5, no, no, 0},
        {"5\t", 5, 5, no, no, 0},
        {"5 5", no, 5, no, no, 0},
        {"0x5", no, no, no, no, 0},
        {"1a", no, no, no, no, 0},
        {"\xd9\xa3", no, no, no, no, 0},  // ARABIC-INDIC DIGIT THREE
        {"255", 255, 255, 255, 255, 255},
        {"+255", 255, 255, no, no, 255},
        {"0255", 255, 255, 255, no, 255},
        {"00000000000000000000255", 255, 255, no, no, 255},
        {"256", 256, 256, 256, no, 0},
        {"000080", 80, 80, no, no, 80},
        {"00080", 80, 80, 80, no, 80},
        {"65535", 65535, 65535, 65535, no, 0},
        {"65536", 65536, no, no, no, 0},
        {"99999", 99999, no, no, no, 0},
        {"18446744073709551615", kMax64, no, no, no, 0},
        {"18446744073709551616", no, no, no, no, 0},
        {"99999999999999999999999", no, no, no, no, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        EXPECT_EQ(content_length("http/1.0 200 ok\r\ncontent-length: " + c.text + "\r\n\r\n"), c.content_length);
        EXPECT_EQ(status_of(c.text), c.status);
        EXPECT_EQ(port_of(c.text), c.port);
        EXPECT_EQ(first_octet_of(c.text), c.octet);
        EXPECT_EQ(host_sort_key("192.168.1." + c.text), c.sort_key);
        const auto u8 = parse_decimal_u8(c.text);
        EXPECT_EQ(u8 ? u8.value() : 0u, c.sort_key);
    }
}

TEST(DecimalReaders, ChunkSizeIsHexadecimal) {
    struct Case {
        std::string line;
        N size;
    };
    const Case cases[] = {
        {"", no},
        {"+", no},
        {"-", no},
        {"0", 0},
        {"a", 10},
        {"A", 10},
        {" A ", 10},
        {"+f", 15},
        {"++f", no},
        {"-1", no},
        {"0x5", no},
        {"g", no},
        {"1 2", no},
        {"1;ext=2", 1},
        {"00000000000000000001", 1},
        {"ffffffffffffffff", kMax64},
        {"10000000000000000", no},  // would be 0 if it wrapped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.line + "\"");
        // A size that is read needs that many bytes; one too large for them leaves the body incomplete.
        const std::size_t data = c.size && *c.size < 64 ? static_cast<std::size_t>(*c.size) : 3;
        const auto decoded = decode_chunked(c.line + "\r\n" + std::string(data, 'x') + "\r\n0\r\n");
        if (c.size && *c.size < 64) {
            EXPECT_EQ(decoded, *c.size == 0 ? std::string() : std::string(data, 'x'));
        } else {
            EXPECT_EQ(decoded, std::nullopt);
        }
    }
}

TEST(DecimalReaders, DigitsAloneFillTheWholeText) {
    EXPECT_EQ(parse_digits("0018446744073709551615"), kMax64);
    EXPECT_EQ(parse_digits<std::uint16_t>("65535"), 65535u);
    EXPECT_EQ(parse_digits<std::uint16_t>("65536"), std::nullopt);
    EXPECT_EQ(parse_digits<std::uint8_t>("fF", 16), 255u);
    for (const char* refused : {"", "+1", "-1", " 1", "1 ", "1.0", "0x1", "1e3"}) {
        EXPECT_EQ(parse_digits(refused), std::nullopt) << refused;
    }
    EXPECT_EQ(parse_unsigned("+1"), 1u);
    EXPECT_EQ(parse_unsigned("+-1"), std::nullopt);
}

}  // namespace
}  // namespace tessary
