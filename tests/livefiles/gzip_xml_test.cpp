// Gzipped XML files: reading, the well-formedness test, writing, numbers.
#include <cmath>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <zlib.h>

#include "livefiles.hpp"
#include "support/live_file_reader.hpp"
#include "support/test_env.hpp"

namespace kestrelune::livefiles {
namespace {

using testing::TempDir;

// Round-trips gzipped XML through write_gzip_xml and read_gzip_xml, and checks that bad text or
// bad input is refused with a fixed message and leaves the folder as it was. Every GzipXml test
// gets a new TempDir and the same sample document. error_of turns a LiveFileError into its
// message, or into a placeholder when nothing was thrown, so one comparison covers both outcomes;
// any other exception passes through it and fails the test. NumberText runs number_text over a
// table on its own.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const LiveFileError& e) {
        return e.what();
    }
    return "<no LiveFileError>";
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

struct NumberCase {
    double value;
    const char* text;
    friend std::ostream& operator<<(std::ostream& os, const NumberCase& c) { return os << c.text; }
};

class NumberText : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberText, SixSignificantDigits) { EXPECT_EQ(number_text(GetParam().value), GetParam().text); }

// Rounding is to six significant digits, so 1234567 becomes 1.23457e+06 while 100000, which has
// exactly six, stays in plain form. 0.00001 switches to an exponent, trailing zeros are dropped
// (16, not 16.0000), and the sign of negative zero is kept.
INSTANTIATE_TEST_SUITE_P(Cases, NumberText,
                         ::testing::Values(NumberCase{16.0, "16"}, NumberCase{0.25, "0.25"},
                                           NumberCase{1.0 / 3.0, "0.333333"}, NumberCase{2.0 / 3.0, "0.666667"},
                                           NumberCase{100000.0, "100000"}, NumberCase{1234567.0, "1.23457e+06"},
                                           NumberCase{0.00001, "1e-05"}, NumberCase{63.5, "63.5"},
                                           NumberCase{-0.0, "-0"}));

class GzipXml : public ::testing::Test {
protected:
    TempDir dir;
    // The escaped ampersand and the non-ASCII letter would show any unescaping or re-encoding,
    // since the tests compare the whole text.
    const std::string doc = std::string(XML_DECLARATION) + "<Root A=\"1\"><Child B=\"x &amp; y\">t\u00e9xt</Child></Root>";
};

TEST_F(GzipXml, WrittenFileReadsBackHereAndInPython) {
    fs::path dest = dir / "a.alc";
    EXPECT_EQ(write_gzip_xml(doc, dest), dest);
    EXPECT_EQ(read_gzip_xml(dest), doc);
    // A second reader, independent of read_gzip_xml, so that a mistake shared by our writer and
    // reader cannot hide.
    auto content = testing::read_live_file(dest);
    EXPECT_EQ(content.text, doc);
    EXPECT_EQ(content.root["tag"], "Root");
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(GzipXml, WritingReplacesAnExistingFile) {
    fs::path dest = dir / "a.alc";
    std::ofstream(dest) << "old";
    write_gzip_xml(doc, dest);
    EXPECT_EQ(read_gzip_xml(dest), doc);
}

TEST_F(GzipXml, IllFormedTextWritesNothing) {
    fs::path dest = dir / "a.alc";
    fs::path existing = dir / "b.alc";
    std::ofstream(existing) << "keep";
    // Three different faults: a tag closed in the wrong order, the control character U+0001, which
    // XML 1.0 forbids, and the byte 0xff, which never occurs in UTF-8.
    for (const std::string& bad :
         {std::string(XML_DECLARATION) + "<Root><Open></Root>", std::string("<Root V=\"a\x01z\"/>"),
          std::string("<Root>\xff</Root>")}) {
        std::string message = error_of([&] { write_gzip_xml(bad, dest); });
        EXPECT_TRUE(starts_with(message, "generated XML is not well-formed: ")) << message;
        EXPECT_NE(message.find("line"), std::string::npos) << message;
        EXPECT_FALSE(fs::exists(dest));
        // The message was checked above; this call is only there to show that a refused write
        // leaves an existing file's content alone.
        error_of([&] { write_gzip_xml(bad, existing); });
        EXPECT_EQ(testing::read_file(existing), "keep");
    }
    // The one entry is b.alc, so a temporary file left behind by a refused write would raise the
    // count.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(GzipXml, NoDtdIsLoadedAndNoEntityExpanded) {
    // Were outside DTDs or entities loaded, the file's text would show up.
    fs::path secret = dir / "secret.txt";
    std::ofstream(secret) << "SECRET";
    std::string text = "<!DOCTYPE r SYSTEM \"" + secret.string() + "\" [<!ENTITY x SYSTEM \"" + secret.string() +
                       "\"><!ENTITY y \"inner\">]><r A=\"1\">&x;&y;</r>";
    detail::XmlDoc doc = detail::parse_xml(text);
    // The tree is turned back into text because an expanded entity would show there as its
    // content, an unexpanded one as its reference.
    std::string out = detail::ValueSetter().document_text(detail::root_element(doc.get()));
    EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
    EXPECT_NE(out.find("&x;"), std::string::npos) << out;
}

TEST_F(GzipXml, MissingFileOrFolderIsNotFound) {
    EXPECT_EQ(error_of([&] { read_gzip_xml(dir / "none.adg"); }), "file not found: " + (dir / "none.adg").string());
    EXPECT_EQ(error_of([&] { read_gzip_xml(dir.path()); }), "file not found: " + dir.path().string());
}

TEST_F(GzipXml, ContentThatIsNotGzippedUtf8IsRefused) {
    std::ofstream(dir / "plain.adg") << "<Ableton/>";
    testing::write_gzip_with_python(dir / "latin.adg", "<a>caf\xe9</a>");
    // The comma operator writes ok.adg first and then yields its path, so the file exists by the
    // time read_file opens it.
    std::string gz = testing::read_file((testing::write_gzip_with_python(dir / "ok.adg", "<a>fine</a>"), dir / "ok.adg"));
    // A gzip file ends in an 8-byte trailer, the CRC and then the length, 4 bytes each. Cutting 6
    // bytes leaves the compressed data whole and only the trailer short.
    std::ofstream(dir / "cut.adg", std::ios::binary) << gz.substr(0, gz.size() - 6);
    std::string corrupt = gz;
    corrupt[corrupt.size() - 5] ^= 0x55;  // the CRC no longer matches
    std::ofstream(dir / "crc.adg", std::ios::binary) << corrupt;
    for (const char* name : {"plain.adg", "latin.adg", "cut.adg", "crc.adg"}) {
        std::string message = error_of([&] { read_gzip_xml(dir / name); });
        EXPECT_TRUE(starts_with(message, std::string(name) + " is not a gzipped Ableton XML file: ")) << message;
    }
}

TEST_F(GzipXml, TextThatIsNotXmlIsReturnedUnparsed) {
    testing::write_gzip_with_python(dir / "notes.adg", "just some words\n");
    EXPECT_EQ(read_gzip_xml(dir / "notes.adg"), "just some words\n");
}

TEST_F(GzipXml, DecompressionStopsAtTheLimit) {
    // 4 MiB of zeros squeezed into a few kilobytes.
    std::string zeros(4 << 20, '\0');
    testing::write_gzip_with_python(dir / "bomb.adg", zeros);
    // Proves that the file on disk is far below the 1 MiB limit passed next, so the refusal must
    // come from counting the decompressed bytes.
    ASSERT_LT(fs::file_size(dir / "bomb.adg"), 64u << 10);
    std::string message = error_of([&] { read_gzip_xml(dir / "bomb.adg", 1 << 20); });
    EXPECT_TRUE(starts_with(message, "bomb.adg is not a gzipped Ableton XML file: ")) << message;
    EXPECT_NE(message.find("larger than"), std::string::npos) << message;
}

TEST_F(GzipXml, NewFileNeverReplacesAnything) {
    fs::path wanted = dir / "Bass.alc";
    auto [first, renamed] = write_gzip_xml_new(doc, wanted, wanted);
    EXPECT_EQ(first, wanted);
    EXPECT_FALSE(renamed);
    // The name chosen earlier was taken meanwhile: the next free one is used.
    auto [second, renamed2] = write_gzip_xml_new(doc, wanted, wanted);
    EXPECT_EQ(second, dir / "Bass 2.alc");
    EXPECT_TRUE(renamed2);
    // A dangling link is never written through.
    fs::create_symlink(dir / "target.alc", dir / "Bass 3.alc");
    // The first path is taken by the link, so the search starts again from the wanted name: Bass,
    // Bass 2 and Bass 3 are all taken, which gives Bass 4.
    auto [third, renamed3] = write_gzip_xml_new(doc, dir / "Bass 3.alc", wanted);
    EXPECT_EQ(third, dir / "Bass 4.alc");
    EXPECT_FALSE(fs::exists(dir / "target.alc"));
    EXPECT_EQ(read_gzip_xml(third), doc);
}

TEST_F(GzipXml, NamesAtTheLengthLimitCanBeWritten) {
    // 251 letters plus the 4 of ".alc" make 255 bytes, the usual limit for one file name. A
    // temporary name made by lengthening this one would be too long to create.
    fs::path dest = dir / (std::string(251, 'n') + ".alc");
    write_gzip_xml(doc, dest);
    EXPECT_EQ(read_gzip_xml(dest), doc);
    fs::path fresh = dir / (std::string(251, 'm') + ".alc");
    EXPECT_EQ(write_gzip_xml_new(doc, fresh, fresh).first, fresh);
}

TEST_F(GzipXml, MissingFolderIsAFileSystemError) {
    EXPECT_THROW(write_gzip_xml(doc, dir / "no/such/a.alc"), fs::filesystem_error);
}

}  // namespace
}  // namespace kestrelune::livefiles
