/*
 * Tests how HTTP/1.0 request text is built and how answers read from a connection that closes are
 * judged complete and parsed. build_http_request is checked for header order, for dropping headers
 * that hold line breaks, and for byte counts of the body. Each response case goes through
 * response_is_complete and parse_http_response, and then byte by byte through the incremental
 * ResponseCompleteness, whose answer must match the whole-answer one on every prefix. The
 * remaining tests pin down the helpers header_value, content_length, is_chunked and
 * decode_chunked, and bound how many bytes ResponseCompleteness examines.
 */
#include "commands/http_message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

namespace tessary {
namespace {

using namespace std::string_literals;

// ---- request text

TEST(BuildHttpRequest, HeadersInFixedOrderThenBody) {
    // Expected layout: the request line, then Host, Accept and Connection, then the caller's
    // headers in the given order, and Content-Type with Content-Length only because a body is
    // given.
    const std::string req = build_http_request(
        "192.168.1.5", "/login", "POST", {{"X-Session-Token", "abc"}, {"Origin", "http://x"}}, "{\"a\":1}");
    EXPECT_EQ(req,
              "POST /login HTTP/1.0\r\n"
              "Host: 192.168.1.5\r\n"
              "Accept: application/json\r\n"
              "Connection: close\r\n"
              "X-Session-Token: abc\r\n"
              "Origin: http://x\r\n"
              "Content-Type: application/json\r\n"
              "Content-Length: 7\r\n"
              "\r\n"
              "{\"a\":1}");
}

TEST(BuildHttpRequest, HeaderWithLineBreakIsLeftOut) {
    // Headers B, C and D each contain CR or LF in the name or value and are dropped whole. A and F
    // keep their order with nothing in between.
    const std::string req = build_http_request(
        "10.0.0.1", "/", "GET",
        {{"A", "1"}, {"B", "x\ny"}, {"C", "x\rEvil: 1"}, {"D\r\nE", "v"}, {"F", "2"}}, std::nullopt);
    EXPECT_EQ(req,
              "GET / HTTP/1.0\r\nHost: 10.0.0.1\r\nAccept: application/json\r\nConnection: close\r\n"
              "A: 1\r\nF: 2\r\n\r\n");
}

TEST(BuildHttpRequest, EmptyBodyStillAnnouncesLengthZero) {
    // An empty body string, unlike nullopt, still adds Content-Type and "Content-Length: 0". With
    // nullopt both headers are left out.
    EXPECT_EQ(build_http_request("h", "/p", "POST", {}, ""s),
              "POST /p HTTP/1.0\r\nHost: h\r\nAccept: application/json\r\nConnection: close\r\n"
              "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(build_http_request("h", "/p", "GET", {}, std::nullopt),
              "GET /p HTTP/1.0\r\nHost: h\r\nAccept: application/json\r\nConnection: close\r\n\r\n");
}

TEST(BuildHttpRequest, ContentLengthCountsUtf8Bytes) {
    // The body is counted in bytes: { " n " : " are 6, é is 2, and " } are 2 more, giving 10, not
    // the 9 characters.
    const std::string body = "{\"n\":\"\xC3\xA9\"}";  // é is two bytes
    const std::string req = build_http_request("h", "/", "POST", {}, body);
    // The length line must be followed directly by the blank line and then the body bytes
    // unchanged.
    EXPECT_NE(req.find("Content-Length: 10\r\n\r\n" + body), std::string::npos);
    EXPECT_EQ(req.substr(req.size() - body.size()), body);
}

// ---- completeness and parsing, case by case

struct Case {
    // Used as the gtest test name, so it must be a valid identifier; hence the underscores.
    const char* name;
    std::string received;
    // Expected result of response_is_complete on the whole received text.
    bool complete;
    // 0 where the status is absent or unreadable, for example not plain decimal or above 65535.
    std::uint16_t status;
    // nullopt when no Location header is found; an empty string when one is present but empty.
    std::optional<std::string> location;
    std::string body;
};

// Lets gtest show the case name instead of dumping the raw received bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ResponseCases : public ::testing::TestWithParam<Case> {};

TEST_P(ResponseCases, CompletenessAndParse) {
    const Case& c = GetParam();
    EXPECT_EQ(response_is_complete(c.received), c.complete);
    const ParsedResponse parsed = parse_http_response(c.received);
    EXPECT_EQ(parsed.status, c.status);
    EXPECT_EQ(parsed.location, c.location);
    EXPECT_EQ(parsed.body, c.body);
    // Read a byte at a time, the answer becomes complete at the byte where reading it whole
    // first says so, and stays complete.
    ResponseCompleteness completeness;
    // One tracker sees growing prefixes, each passed whole rather than only its new bytes,
    // starting from the empty prefix at n = 0.
    for (std::size_t n = 0; n <= c.received.size(); ++n) {
        const std::string_view prefix = std::string_view(c.received).substr(0, n);
        ASSERT_EQ(completeness.update(prefix), response_is_complete(prefix)) << n;
    }
}

// An answer of many small chunks read in many small pieces: each update looks only at what
// is new, so the work grows with the answer, not with the answer times the number of reads.
TEST(ResponseCompleteness, WorkIsLinearInTheAnswerHoweverItArrives) {
    // Appends 1-byte chunks of six bytes each until the answer reaches at least 128 KiB, so there
    // are tens of thousands of size lines to find.
    std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    while (answer.size() < (128u << 10)) answer += "1\r\nx\r\n";
    answer += "0\r\n\r\n";
    // The answer is complete as soon as "0\r\n" is read, as in the chunked_extension_no_final_crlf
    // case, so end points just past it.
    const std::size_t end = answer.size() - 2;  // the final CR LF is not needed

    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        SCOPED_TRACE(piece);
        ResponseCompleteness completeness;
        std::size_t n = 0;
        bool complete = false;
        while (!complete && n < answer.size()) {
            // Each read adds one piece, capped so the last prefix is the whole answer.
            n = std::min(answer.size(), n + piece);
            complete = completeness.update(std::string_view(answer).substr(0, n));
        }
        EXPECT_TRUE(complete);
        // With 1-byte pieces, completeness appears exactly at end. Otherwise it appears at the
        // first multiple of the piece size at or past end, capped at the answer size; for example,
        // pieces of 7 round end up to the next multiple of 7.
        EXPECT_EQ(n, piece == 1 ? end : std::min(answer.size(), (end + piece - 1) / piece * piece));
        // Each byte is looked at a few times at most: by the head search, the head's reading, a
        // size line's search, and once more where a search resumes.
        EXPECT_LE(completeness.examined(), 3 * answer.size());
    }

    // A length-delimited body is not looked at at all.
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n";
    // The body is 100000 bytes, matching the announced length, so only the full text completes it.
    std::string sized = head + std::string(100000, 'y');
    ResponseCompleteness completeness;
    // Every one of the nearly 100000 shorter prefixes must report incomplete before the last
    // update.
    for (std::size_t n = 1; n < sized.size(); ++n) ASSERT_FALSE(completeness.update(std::string_view(sized).substr(0, n)));
    EXPECT_TRUE(completeness.update(sized));
    EXPECT_LE(completeness.examined(), 3 * head.size() + sized.size());
}

// A thousand bytes with no CR LF CR LF, so the head never ends and nothing is parsed.
const std::string kThousand(1000, 'x');

// Cases worth noting: without a length, only 204 and 304 answers are complete; 2^64 - 1 parses but
// can never be reached, so the answer stays incomplete; a chunked body that fails to decode is
// returned raw; and a head ended by LF LF alone is never found, so even the status stays 0.
INSTANTIATE_TEST_SUITE_P(
    Http, ResponseCases,
    ::testing::Values(
        Case{"empty", "", false, 0, std::nullopt, ""},
        Case{"no_head_end", kThousand, false, 0, std::nullopt, ""},
        Case{"three_bytes", "\r\n\r", false, 0, std::nullopt, ""},
        Case{"length_short", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc", false, 200, std::nullopt, "abc"},
        Case{"length_exact", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde", true, 200, std::nullopt, "abcde"},
        Case{"length_cuts", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcdefg", true, 200, std::nullopt, "abcde"},
        Case{"length_any_case", "HTTP/1.0 200 OK\r\nCONTENT-length: 2\r\n\r\nabc", true, 200, std::nullopt, "ab"},
        Case{"length_plus", "HTTP/1.0 200 OK\r\nContent-Length: +2\r\n\r\nabc", true, 200, std::nullopt, "ab"},
        Case{"length_leading_zeros", "HTTP/1.0 200 OK\r\nContent-Length: 002\r\n\r\nabc", true, 200, std::nullopt, "ab"},
        Case{"length_first_counts", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nContent-Length: 9\r\n\r\nabc", true, 200,
             std::nullopt, "ab"},
        Case{"length_inner_space", "HTTP/1.0 200 OK\r\nContent-Length: 1 2\r\n\r\nabc", false, 200, std::nullopt, "abc"},
        Case{"length_minus", "HTTP/1.0 200 OK\r\nContent-Length: -1\r\n\r\nabc", false, 200, std::nullopt, "abc"},
        Case{"length_hex", "HTTP/1.0 200 OK\r\nContent-Length: 0x2\r\n\r\nabc", false, 200, std::nullopt, "abc"},
        Case{"length_empty", "HTTP/1.0 200 OK\r\nContent-Length:\r\n\r\nabc", false, 200, std::nullopt, "abc"},
        Case{"length_overflow", "HTTP/1.0 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\nabc", false, 200,
             std::nullopt, "abc"},
        Case{"length_max", "HTTP/1.0 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\nabc", false, 200,
             std::nullopt, "abc"},
        Case{"no_length_runs_to_end", "HTTP/1.0 200 OK\r\n\r\nabc", false, 200, std::nullopt, "abc"},
        Case{"head_only", "HTTP/1.0 200 OK\r\n\r\n", false, 200, std::nullopt, ""},
        Case{"status_204", "HTTP/1.0 204 No Content\r\n\r\n", true, 204, std::nullopt, ""},
        Case{"status_304_with_bytes", "HTTP/1.1 304 Not Modified\r\n\r\nxyz", true, 304, std::nullopt, "xyz"},
        Case{"one_token_then_304", "HTTP/1.0\r\n304 x\r\n\r\n", true, 0, std::nullopt, ""},
        Case{"one_token_then_304_colon", "HTTP/1.0\r\n304: x\r\n\r\n", false, 0, std::nullopt, ""},
        Case{"status_plus", "HTTP/1.0 +200 OK\r\nContent-Length: 0\r\n\r\n", true, 200, std::nullopt, ""},
        Case{"status_leading_zeros", "HTTP/1.0 0200 OK\r\nContent-Length: 0\r\n\r\n", true, 200, std::nullopt, ""},
        Case{"status_max", "HTTP/1.0 65535 X\r\nContent-Length: 0\r\n\r\n", true, 65535, std::nullopt, ""},
        Case{"status_too_big", "HTTP/1.0 70000 X\r\nContent-Length: 0\r\n\r\n", true, 0, std::nullopt, ""},
        Case{"status_word", "HTTP/1.0 OK\r\nContent-Length: 0\r\n\r\n", true, 0, std::nullopt, ""},
        Case{"status_only_plus", "HTTP/1.0 + OK\r\nContent-Length: 0\r\n\r\n", true, 0, std::nullopt, ""},
        Case{"status_minus", "HTTP/1.0 -200 OK\r\nContent-Length: 0\r\n\r\n", true, 0, std::nullopt, ""},
        Case{"status_line_ff", "HTTP/1.0 200 \xFF\r\nContent-Length: 0\r\n\r\n", true, 0, std::nullopt, ""},
        Case{"status_ff_elsewhere_ok", "HTTP/1.0 200 OK\r\nX: \xFF\r\nContent-Length: 0\r\n\r\n", true, 200,
             std::nullopt, ""},
        Case{"location_caps_trimmed", "HTTP/1.0 302 Found\r\nLOCATION:  https://a/B \r\nContent-Length: 0\r\n\r\n",
             true, 302, "https://a/B", ""},
        Case{"location_empty", "HTTP/1.0 302 Found\r\nLocation:\r\n\r\n", false, 302, "", ""},
        Case{"location_first_wins", "HTTP/1.0 301 M\r\nLocation: /one\r\nlocation: /two\r\n\r\n", false, 301, "/one",
             ""},
        Case{"location_without_colon", "HTTP/1.0 200 OK\r\nLocation https://x\r\n\r\n", false, 200, std::nullopt, ""},
        Case{"location_in_status_line_ignored", "Location: 200 /x\r\n\r\n", false, 200, std::nullopt, ""},
        Case{"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true, 200,
             std::nullopt, "hello"},
        Case{"chunked_extension_no_final_crlf",
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=x\r\nhello\r\n0\r\n", true, 200,
             std::nullopt, "hello"},
        Case{"chunked_unchecked_tail", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXY0\r\n", true,
             200, std::nullopt, "hello"},
        Case{"chunked_cut_short_is_raw", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", false, 200,
             std::nullopt, "5\r\nhel"},
        Case{"chunked_0x_is_raw", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n", false,
             200, std::nullopt, "0x5\r\nhello\r\n0\r\n"},
        Case{"chunked_capital", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n1\r\na\r\n0\r\n", true, 200,
             std::nullopt, "a"},
        Case{"chunked_in_list", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\na\r\n0\r\n", true,
             200, std::nullopt, "a"},
        Case{"chunked_beats_length",
             "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n", true, 200,
             std::nullopt, "a"},
        Case{"identity_is_not_chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\n1\r\na\r\n0\r\n", false,
             200, std::nullopt, "1\r\na\r\n0\r\n"},
        Case{"lf_only_head_has_no_end", "HTTP/1.0 200 OK\n\nabc", false, 0, std::nullopt, ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// ---- shared helpers

TEST(HeaderValue, FirstExactTrimmedNameAfterStatusLine) {
    // The first line is the status line and is never searched. " key : one " matches after
    // trimming and wins over the later exact "key" line.
    const std::string head = "key: status line\r\n key : one \r\nkey: two\r\nKey: three\r\n\r\n";
    EXPECT_EQ(header_value(head, "key"), "one");
    EXPECT_EQ(header_value(head, "Key"), "three");  // exact characters, no case folding
    EXPECT_EQ(header_value(head, "missing"), std::nullopt);
    EXPECT_EQ(header_value("", "key"), std::nullopt);
    // A single line is only a status line, so no header can match even its own text.
    EXPECT_EQ(header_value("only a status line", "only a status line"), std::nullopt);
    // no folding: a line starting with white space is a line of its own
    EXPECT_EQ(header_value("s\r\na: 1\r\n b: 2\r\n", "b"), "2");
    // the value keeps later colons
    EXPECT_EQ(header_value("s\nlocation: http://h:8443/x\n", "location"), "http://h:8443/x");
    // Unicode white space around name and value is trimmed
    EXPECT_EQ(header_value("s\n\xC2\xA0k\xE3\x80\x80:\xE2\x80\x83v\xC2\x85\n", "k"), "v");
}

// Only an optional plus sign, decimal digits and surrounding white space are accepted, up to 2^64
// - 1; any other value, or any overflow, gives nullopt.
TEST(ContentLength, ReadsOnlyPlainDecimal) {
    struct {
        const char* value;
        std::optional<std::uint64_t> n;
    } cases[] = {
        {"5", 5},       {"+5", 5},          {"007", 7},       {" 12 ", 12}, {"", std::nullopt},
        {"+", std::nullopt}, {"-", std::nullopt}, {"-5", std::nullopt}, {"++5", std::nullopt},
        {"5a", std::nullopt}, {"1 2", std::nullopt}, {"0x5", std::nullopt},
        {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        // The header name is lowercase here, while the response cases show that the name matches
        // in any case.
        EXPECT_EQ(content_length("http/1.0 200 ok\r\ncontent-length: "s + c.value + "\r\n\r\n"), c.n) << c.value;
    }
    EXPECT_EQ(content_length("http/1.0 200 ok\r\n\r\n"), std::nullopt);
}

TEST(IsChunked, SubstringOfTransferEncoding) {
    // is_chunked looks for "chunked" anywhere in the Transfer-Encoding value, so "xchunkedx"
    // counts, while the same word in another header or on the status line does not.
    EXPECT_TRUE(is_chunked("s\r\ntransfer-encoding: chunked\r\n"));
    EXPECT_TRUE(is_chunked("s\r\ntransfer-encoding: xchunkedx\r\n"));
    EXPECT_FALSE(is_chunked("s\r\ntransfer-encoding: identity\r\n"));
    EXPECT_FALSE(is_chunked("s\r\nx-note: chunked\r\n"));
    EXPECT_FALSE(is_chunked("transfer-encoding: chunked\r\n"));  // that is the status line
}

// A decoded body is returned only once a size-0 line ending in CR LF is read. Sizes are hex with
// an optional plus and surrounding white space, anything after ';' is skipped, and the two bytes
// after each chunk's data must be present but are not checked.
TEST(DecodeChunked, Cases) {
    struct {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"5\r\nhello\r\n0\r\n\r\n", "hello"},
        {"5\r\nhello\r\n6\r\n world\r\n0\r\n", "hello world"},
        {"5;name=x\r\nhello\r\n0\r\n", "hello"},
        {"0\r\n", ""},
        {"0\r\ntrailer: x\r\n", ""},
        {"0;ext\r\n", ""},
        {" A \r\n0123456789\r\n0\r\n", "0123456789"},
        {"+a\r\n0123456789\r\n0\r\n", "0123456789"},
        {"5\r\nhelloXY0\r\n", "hello"},
        {"5\r\nhello\r\n", std::nullopt},  // no last chunk yet
        {"5\r\nhel", std::nullopt},
        {"5\r\nhello", std::nullopt},      // the 2 bytes after the data are missing
        {"5\r\nhello\r", std::nullopt},
        {"", std::nullopt},
        {"0", std::nullopt},
        {"0\r", std::nullopt},
        {"0x5\r\nhello\r\n0\r\n", std::nullopt},
        {"-5\r\nhello\r\n0\r\n", std::nullopt},
        {"+\r\n", std::nullopt},
        {"\r\n", std::nullopt},
        {";x\r\n", std::nullopt},
        {"g\r\n", std::nullopt},
        {"\xFF\r\n", std::nullopt},                         // size line must be valid UTF-8
        {"10000000000000000\r\nx\r\n", std::nullopt},       // 17 digits: above 2^64 - 1
        {"ffffffffffffffff\r\nx\r\n", std::nullopt},        // 2^64 - 1: more than remains
        {"fffffffffffffffe\r\nx\r\n", std::nullopt},        // size + 2 would wrap
        {"00000000000000000000001\r\nx\r\n0\r\n", "x"},    // leading zeros are fine
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_chunked(c.in), c.out) << c.in;
    }
}

TEST(DecodeChunked, BinaryDataIsCopiedAsIs) {
    // The explicit length 5 keeps the leading NUL byte, which would otherwise end the literal. The
    // data also holds 0xFF and a CR LF, neither of which may end the chunk early.
    const std::string data("\x00\xFF\r\n\x01", 5);
    EXPECT_EQ(decode_chunked("5\r\n" + data + "\r\n0\r\n"), data);
}

}  // namespace
}  // namespace tessary
