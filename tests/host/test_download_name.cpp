#include "lib/download_name.hpp"

#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessary {
namespace {

TEST(DownloadName, OffersOnlyTheLastPartWithoutWhatCouldHideOrMisleadOrEscape) {
    using namespace std::string_literals;
    const struct {
        std::string suggested;
        std::string offered;
    } cases[] = {
        {"report.csv", "report.csv"},
        {"Bericht März.pdf", "Bericht März.pdf"},
        {"../../.bashrc", "bashrc"},
        {"/etc/passwd", "passwd"},
        {"C:\\Users\\x\\setup.exe", "setup.exe"},
        {"logs/", "download"},
        {"..", "download"},
        {". . .profile", "profile"},
        {"  notes.txt  ", "notes.txt"},
        {"a\tb\nc\rd\x1b[31m.txt", "abcd[31m.txt"},
        {"nul\0byte.bin"s, "nulbyte.bin"},
        {"del\x7f" "c1\xc2\x85.txt", "delc1.txt"},
        {"report\u202Efdp.exe", "reportfdp.exe"},
        {"\u200Bhidden\u2066.sh\u2069", "hidden.sh"},
        {"\uFEFF.env", "env"},
        {"bad\xff\xfe.txt", "bad\uFFFD\uFFFD.txt"},
        {"", "download"},
        {"\x01\x02", "download"},
        {"  ", "download"},
        {"name.", "name."},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_download_name(c.suggested), c.offered) << c.suggested;
}

TEST(DownloadName, DropsWhatRendersAsNothingAndFoldsBlanksSoTheRealExtensionShows) {
    const struct {
        std::string suggested;
        std::string offered;
    } cases[] = {
        // format characters: a bidi mark, the soft hyphen, the Mongolian vowel separator, the
        // interlinear annotation anchor, tag characters
        {"report\u061Cexe.pdf", "reportexe.pdf"},
        {"in\u00ADvoice.pdf", "invoice.pdf"},
        {"a\u180Eb.txt", "ab.txt"},
        {"\uFFF9note\uFFFA.txt\uFFFB", "note.txt"},
        {"flag\U000E0067\U000E0062\U000E007F.png", "flag.png"},
        // default ignorables that are no format characters: the combining grapheme joiner,
        // the Hangul fillers, a variation selector
        {"a\u034Fb.txt", "ab.txt"},
        {"\u3164\u115F\u1160\uFFA0x.txt", "x.txt"},
        {"x\U000E0100.txt", "x.txt"},
        // a blank symbol
        {"\u2800\u2800.sh", "sh"},
        // private use, unassigned, noncharacters
        {"a\uE000\U000F0000b.txt", "ab.txt"},
        {"a\U000E0000\uFDD0\uFFFFb.txt", "ab.txt"},
        // runs of white space, of any kind, become one space
        {"invoice.pdf" + std::string(60, ' ') + ".sh", "invoice.pdf .sh"},
        {"invoice.pdf\u3000\u3000\u3000.sh", "invoice.pdf .sh"},
        {"a \u00A0\u2007\u202F\u205F\u1680b", "a b"},
        {"a \u200B b.txt", "a b.txt"},
        {"\u3000 .env", "env"},
        // what stays: letters, marks, symbols of other scripts
        {"caf\u0065\u0301.txt", "caf\u0065\u0301.txt"},
        {"\u6587\u4EF6 \U0001F600.txt", "\u6587\u4EF6 \U0001F600.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_download_name(c.suggested), c.offered) << c.suggested;
}

TEST(DownloadName, ALongNameIsCutOnACharacterAndKeepsAShortExtension) {
    const std::string stem(300, 'a');
    auto offered = safe_download_name(stem + ".tar.gz");
    EXPECT_EQ(offered.size(), kMaxDownloadNameBytes);
    EXPECT_EQ(offered, std::string(kMaxDownloadNameBytes - 3, 'a') + ".gz");

    // An extension too long to be one is cut with the rest.
    offered = safe_download_name(stem + "." + std::string(40, 'x'));
    EXPECT_EQ(offered, std::string(kMaxDownloadNameBytes, 'a'));

    // Three-byte characters never end cut in half.
    std::string wide;
    for (int i = 0; i < 100; ++i) wide += "\u6587";
    offered = safe_download_name(wide + ".txt");
    EXPECT_LE(offered.size(), kMaxDownloadNameBytes);
    EXPECT_TRUE(is_valid_utf8(offered));
    EXPECT_EQ(offered, wide.substr(0, (kMaxDownloadNameBytes - 4) / 3 * 3) + ".txt");
}

TEST(DownloadName, ThePartialNameIsHiddenBesideTheChosenOneAndFitsAFileSystem) {
    const auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    const std::string tag = ".k3x9q1.part";
    // 255 bytes hold the dot in front, the tag and 242 bytes of the chosen name.
    const struct {
        std::string chosen;
        std::string partial;
    } cases[] = {
        {"report.csv", ".report.csv" + tag},
        {".profile", "..profile" + tag},
        {repeat("a", 300), "." + repeat("a", 242) + tag},
        // 201 letters and then two-byte characters: 20 of them fit, not half of the 21st.
        {repeat("x", 201) + repeat("\u00e4", 30), "." + repeat("x", 201) + repeat("\u00e4", 20) + tag},
    };
    for (const auto& c : cases) {
        const std::string got = partial_download_name(c.chosen, "k3x9q1");
        EXPECT_EQ(got, c.partial) << c.chosen;
        EXPECT_LE(got.size(), kMaxFileNameBytes) << c.chosen;
    }
}

}  // namespace
}  // namespace tessary
