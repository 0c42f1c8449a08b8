/*
 * Checks the lookup of a file extension in a mime.types table against a small sample, against
 * paths that cannot be read as a file, and against the system's own table. The sample is written
 * once to a temporary file before the first table row runs and removed after the last one, and the
 * rows in between read it through one shared static path. The sample and bad-path tests preset the
 * output string to a marker, so they see both the returned result and whether the output was
 * touched.
 */
#include "message/media_types.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

using namespace qelmail;

namespace {

// A small file in the format of Debian's /etc/mime.types, with the odd lines such files have.
const char kFile[] =
    "# This is a comment. Blank lines are ignored.\n"
    "\n"
    "application/1d-interleaved-parityfec\n"
    "application/pdf\t\t\t\t\tpdf\n"
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document\t\tdocx\n"
    "image/jpeg\t\t\t\t\tjpeg jpg jpe jfif\n"
    "text/plain\t\t\t\t\ttxt text pot brf srt\n"
    "  image/png   png  # a comment after the extensions: pdf\r\n"
    "#image/gif gif\n"
    "bad type tgz\n"
    "application/x-tar\ttar tgz\n"
    "application/x-first\tdup\n"
    "application/x-second\tdup\n";

struct LookupCase {
    std::string extension;
    MimeTypesLookup result;
    std::string type;
};

// GoogleTest finds this overload through the argument's namespace and prints the extension in its
// messages instead of the raw bytes of the struct.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << '"' << c.extension << '"'; }

class MimeTypesFile : public ::testing::TestWithParam<LookupCase> {
protected:
    static void SetUpTestSuite()
    {
        // A writable array, because mkstemp replaces the X's in place with the name it chose.
        char tmpl[] = "/tmp/qelmail-mime-types-XXXXXX";
        const int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        // Only the unique name is needed. The stream below opens the file again, and being a
        // temporary it has flushed and closed by the end of its statement, before a test reads the
        // path.
        close(fd);
        s_path = tmpl;
        std::ofstream(s_path, std::ios::binary) << kFile;
    }
    static void TearDownTestSuite() { std::remove(s_path.c_str()); }
    static std::string s_path;
};

std::string MimeTypesFile::s_path;

TEST_P(MimeTypesFile, LooksUpTheExtension)
{
    // A miss must leave this marker alone, which is why the NotFound rows expect "<unset>" and not
    // an empty string.
    std::string type = "<unset>";
    EXPECT_EQ(find_in_mime_types_file(s_path, GetParam().extension, type), GetParam().result);
    EXPECT_EQ(type, GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MimeTypesFile,
    ::testing::Values(
        LookupCase{"pdf", MimeTypesLookup::Found, "application/pdf"},
        LookupCase{"PDF", MimeTypesLookup::Found, "application/pdf"},
        LookupCase{"docx", MimeTypesLookup::Found,
                   "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        LookupCase{"jpg", MimeTypesLookup::Found, "image/jpeg"},
        LookupCase{"JFIF", MimeTypesLookup::Found, "image/jpeg"},
        LookupCase{"srt", MimeTypesLookup::Found, "text/plain"},
        LookupCase{"png", MimeTypesLookup::Found, "image/png"},
        LookupCase{"gif", MimeTypesLookup::NotFound, "<unset>"},         // only in a comment
        LookupCase{"tgz", MimeTypesLookup::Found, "application/x-tar"},  // the malformed line is skipped
        LookupCase{"dup", MimeTypesLookup::Found, "application/x-first"}, // the first line wins
        LookupCase{"jp", MimeTypesLookup::NotFound, "<unset>"},
        LookupCase{"jpgx", MimeTypesLookup::NotFound, "<unset>"},
        LookupCase{"", MimeTypesLookup::NotFound, "<unset>"},
        LookupCase{"application/pdf", MimeTypesLookup::NotFound, "<unset>"}));

TEST(MimeTypesFileMissing, UnreadableFilesSaySo)
{
    // A missing file, a directory and an empty path must each be told apart from a readable file
    // that merely lacks the extension.
    for (const char* path : {"/nonexistent/mime.types", "/tmp", ""}) {
        std::string type = "<unset>";
        EXPECT_EQ(find_in_mime_types_file(path, "pdf", type), MimeTypesLookup::Unreadable) << path;
        EXPECT_EQ(type, "<unset>");
    }
}

// The system's own file, where the media-types package is installed.
TEST(MimeTypesFileSystem, CommonTypes)
{
    if (access("/etc/mime.types", R_OK) != 0)
        GTEST_SKIP() << "/etc/mime.types is not installed";
    const struct {
        const char* extension;
        const char* type;
    } rows[] = {{"pdf", "application/pdf"}, {"JPG", "image/jpeg"}, {"zip", "application/zip"},
                {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"}};
    for (const auto& row : rows) {
        std::string type;
        EXPECT_EQ(find_in_mime_types_file("/etc/mime.types", row.extension, type), MimeTypesLookup::Found);
        EXPECT_EQ(type, row.type) << row.extension;
    }
}

} // namespace
