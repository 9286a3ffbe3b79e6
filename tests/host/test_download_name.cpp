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

}  // namespace
}  // namespace tessary
