#include "qelmail/QelSmtpMail.h"
#include "text/base64.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace qelmail;

namespace {

// Appends whole units, so the result can be longer than asked but does not end inside a multi-byte
// character: a nine-byte unit and 800 give 89 copies, 801 bytes. unit must not be empty, or the
// loop would not end.
std::string repeat(const std::string& unit, std::size_t bytes)
{
    std::string s;
    while (s.size() < bytes)
        s += unit;
    return s;
}

// Splits at CR LF and keeps empty lines, so "a\r\n\r\n" gives "a" and "". Text after the last CR
// LF is not returned but fails the test, which means that each caller also checks how the message
// ends.
std::vector<std::string> lines_of(const std::string& message)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = message.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(message.substr(at, end - at));
    EXPECT_EQ(at, message.size()) << "message does not end with CR LF";
    return lines;
}

// The inverse of lines_of: the last line gets its CR LF as well.
std::string join(const std::vector<std::string>& lines)
{
    std::string out;
    for (const auto& l : lines)
        out += l + "\r\n";
    return out;
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and the
// next line of a test can read it.
void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Each test runs in a fresh directory of its own so that relative attachment paths work.
class Compose : public ::testing::Test {
protected:
    // mkdtemp writes the chosen name over the X characters, which is why the template is a
    // writable array. The old directory is saved before the change, since TearDown has to find its
    // way back.
    void SetUp() override
    {
        char tmpl[] = "/tmp/qelmail-compose-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        ASSERT_EQ(getcwd(m_oldDir, sizeof m_oldDir), m_oldDir);
        ASSERT_EQ(chdir(m_dir.c_str()), 0);
    }
    // Goes back before deleting, so that the process is not left standing in a directory that no
    // longer exists.
    void TearDown() override
    {
        ASSERT_EQ(chdir(m_oldDir), 0);
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    // Returns a copy, so a test can hold the text of one composition while it composes again and
    // compare the two.
    std::string compose(CQelSmtpMail& mail)
    {
        mail.CreatMessage();
        return mail.GetMessage();
    }
    std::string m_dir;
    char m_oldDir[4096];
};

// What comes before the first attachment or the closing delimiter for example_mail. From and
// Reply-To both come from the one sender, and the subject word is the Base64 of LOVE. The two
// empty strings at the end are the empty lines that follow the body ahead of the next delimiter.
const std::vector<std::string> kHeadAndText = {
    "From: S",
    "Reply-To: S",
    "To: R1,R2",
    "Subject: =?gb2312?B?TE9WRQ==?=",
    "X-Mailer: Skorvan (v3.02) Professional",
    "Mime-Version: 1.0",
    "Content-Type: multipart/mixed;boundary=\"simple boundary\"",
    "",
    "",
    "This is a multi-part message in MIME format.",
    "--simple boundary",
    "Content-Type: text/html;charset=\"gb2312\"",
    "Content-Transfer-Encoding: 7BIT",
    "",
    "Life is dear, but love is dear",
    "",
    "",
};

// The sender and recipients are bare words and not addresses. Composition accepts them, which
// keeps the expected text short; tests that need a domain set another sender.
CQelSmtpMail example_mail()
{
    CQelSmtpMail mail("gb2312");
    mail.SetSendMail("S");
    mail.AddRecvMail("R1");
    mail.AddRecvMail("R2");
    mail.SetSubject("LOVE");
    mail.SetBodyContent("Life is dear, but love is dear");
    return mail;
}

// The second composition has to replace the first text. If CreatMessage appended to it, or left
// state behind in the object, the second comparison would fail.
TEST_F(Compose, ExampleMailByteForByte)
{
    CQelSmtpMail mail = example_mail();
    std::vector<std::string> expected = kHeadAndText;
    expected.push_back("--simple boundary--");
    EXPECT_EQ(compose(mail), join(expected));
    // Composing again, with nothing changed, gives the same text.
    EXPECT_EQ(compose(mail), join(expected));
}

TEST_F(Compose, AttachmentExampleByteForByte)
{
    write_file("love.txt", "hello");
    CQelSmtpMail mail = example_mail();
    mail.AddAttachment("./love.txt");
    std::vector<std::string> expected = kHeadAndText;
    // bG92ZS50eHQ= is love.txt, the path without its directory, and aGVsbG8= is the content,
    // hello. The header lines are expected exactly as written here, with a tab before name= and no
    // space after the colon in the last two.
    for (const char* l : {"--simple boundary", "Content-Type: text/plain;\tname=\"=?gb2312?B?bG92ZS50eHQ=?=\"",
                          "Content-Disposition:attachment;filename=\"=?gb2312?B?bG92ZS50eHQ=?=\"",
                          "Content-Transfer-Encoding:base64", "", "aGVsbG8=", "", "--simple boundary--"})
        expected.push_back(l);
    EXPECT_EQ(compose(mail), join(expected));
    EXPECT_FALSE(mail.AttachmentFailed());
}

// A subject that was not set gives no line, while one set to the empty string gives a line with an
// empty encoded word. The lines after it move up by one in the first case, which is why X-Mailer
// is expected at index 3.
TEST_F(Compose, FreshObjectHasNoSubjectLine)
{
    CQelSmtpMail mail("gb2312");
    const std::vector<std::string> lines = lines_of(compose(mail));
    // Stops the test here if the message is too short, because the indexes below would otherwise
    // read past the end of the vector.
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0], "From: ");
    EXPECT_EQ(lines[1], "Reply-To: ");
    EXPECT_EQ(lines[2], "To: ");
    // The header section must still carry the MIME headers: no early empty line.
    EXPECT_EQ(lines[3], "X-Mailer: Skorvan (v3.02) Professional");
    EXPECT_EQ(lines[5], "Content-Type: multipart/mixed;boundary=\"simple boundary\"");
    EXPECT_EQ(lines[6], "");

    mail.SetSubject("");
    // The literal is split because a question mark pair followed by an equals sign is a trigraph,
    // which a compiler that honours trigraphs would turn into a number sign.
    EXPECT_EQ(lines_of(compose(mail))[3], "Subject: =?gb2312?B?" "?=");
    mail.SetSubject("first");
    mail.SetSubject("LOVE");
    EXPECT_EQ(lines_of(compose(mail))[3], "Subject: =?gb2312?B?TE9WRQ==?=");
}

// The header repeats a recipient that was added twice; nothing is merged. The display name goes
// into From as an encoded word, while Reply-To carries the bare address.
TEST_F(Compose, DisplayNameAndRepeatedRecipient)
{
    CQelSmtpMail mail("gb2312");
    mail.SetSendMail("a@example.com");
    mail.SetSendName("LOVE");
    mail.AddRecvMail("b@example.com");
    mail.AddRecvMail("b@example.com");
    const std::vector<std::string> lines = lines_of(compose(mail));
    EXPECT_EQ(lines[0], "From: =?gb2312?B?TE9WRQ==?= <a@example.com>");
    EXPECT_EQ(lines[1], "Reply-To: a@example.com");
    EXPECT_EQ(lines[2], "To: b@example.com,b@example.com");
}

TEST_F(Compose, AddressesAsWrittenInTheHeaderAndAloneElsewhere)
{
    CQelSmtpMail mail("utf-8");
    // The literal is split after \xBC because the c of "cher" is a hex digit and would become part
    // of the escape. The domain has to come out in its ASCII form, xn--bcher-kva.example, in From,
    // Reply-To and the Message-ID alike.
    mail.SetSendMail("\"Example, Alice\" <a@b\xC3\xBC" "cher.example>");
    mail.AddRecvMail("Bob <b@example.com>, c@example.com (Carol)");
    mail.AddCcMail("Team: d@example.com;");
    mail.AddBccMail("Hidden <h@example.com>");
    mail.SetStandardHeaders(true);
    const std::vector<std::string> lines = lines_of(compose(mail));
    EXPECT_EQ(lines[0], "From: \"Example, Alice\" <a@xn--bcher-kva.example>");
    // Carol was written as a comment behind the address and comes out as a display name in front
    // of it. The two entries of the one AddRecvMail call are joined by a comma without a space.
    EXPECT_EQ(lines[1], "Reply-To: a@xn--bcher-kva.example");
    EXPECT_EQ(lines[2], "To: Bob <b@example.com>,Carol <c@example.com>");
    EXPECT_EQ(lines[3], "Cc: Team: d@example.com;");
    // Index 5 follows from the lines present: From, Reply-To, To, Cc, Date, Message-ID. No subject
    // was set, so none is counted.
    EXPECT_TRUE(std::regex_match(lines[5], std::regex("Message-ID: <[0-9a-f]{32}@xn--bcher-kva\\.example>"))) << lines[5];
    EXPECT_EQ(compose(mail).find("Hidden"), std::string::npos);

    // SetSendName keeps its role: its encoded word beats the name written with the address.
    mail.SetSendName("LOVE");
    EXPECT_EQ(lines_of(compose(mail))[0], "From: =?utf-8?B?TE9WRQ==?= <a@xn--bcher-kva.example>");
}

// The Bcc address is searched for in the whole message, not just among the headers, since a copy
// of it anywhere would show it to the other recipients.
TEST_F(Compose, CcLineAndBccNowhere)
{
    CQelSmtpMail mail("gb2312");
    mail.SetSendMail("a@example.com");
    mail.AddRecvMail("b@example.com");
    mail.AddCcMail("c@example.com");
    mail.AddCcMail("d@example.com");
    mail.AddBccMail("hidden@example.com");
    const std::string message = compose(mail);
    EXPECT_EQ(lines_of(message)[3], "Cc: c@example.com,d@example.com");
    EXPECT_EQ(message.find("hidden"), std::string::npos);
}

TEST_F(Compose, StandardHeadersWhenAskedFor)
{
    CQelSmtpMail mail = example_mail();
    EXPECT_EQ(compose(mail).find("Date:"), std::string::npos);
    // The generated Message-ID takes its right side from the sender's domain, and the "S" of
    // example_mail has none.
    mail.SetSendMail("me@example.org");
    mail.SetStandardHeaders(true);
    const std::vector<std::string> first = lines_of(compose(mail));
    EXPECT_EQ(first[3], "Subject: =?gb2312?B?TE9WRQ==?=");
    EXPECT_TRUE(std::regex_match(first[4], std::regex("Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                                                      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                                      "20[0-9][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [+-][0-9]{4}")))
        << first[4];
    EXPECT_TRUE(std::regex_match(first[5], std::regex("Message-ID: <[0-9a-f]{32}@example\\.org>"))) << first[5];
    EXPECT_EQ(first[6], "X-Mailer: Skorvan (v3.02) Professional");
    // A generated Message-ID belongs to one composition, not to the object: composing the same
    // mail again gives another one.
    EXPECT_NE(lines_of(compose(mail))[5], first[5]);
}

// Date and Message-ID: a given value is written as given, with or without the standard headers; an
// empty one is generated when they are on.
TEST_F(Compose, GivenDateAndMessageIdAreWrittenAsGiven)
{
    // The pairings of given and empty values are run with the standard headers off and on. The
    // rows with neither value given are left to the test above, so each row here has at least one
    // line that must appear as given.
    const std::string date = "Tue, 22 Dec 2026 09:30:00 +0100", id = "<fixed.1@example.org>";
    const std::regex generatedDate("Date: \\w{3}, \\d\\d \\w{3} \\d{4} \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}");
    const std::regex generatedId("Message-ID: <[0-9a-f]{32}@example\\.org>");
    const struct {
        bool standard;
        std::string date, id;
    } cases[] = {{false, date, ""}, {false, "", id}, {false, date, id}, {true, date, ""}, {true, "", id}, {true, date, id}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.standard) + " " + c.date + " " + c.id);
        CQelSmtpMail mail = example_mail();
        mail.SetSendMail("me@example.org");
        mail.SetStandardHeaders(c.standard);
        mail.SetDate(c.date);
        mail.SetMessageId(c.id);
        std::vector<std::string> lines = lines_of(compose(mail));
        // The iterator steps forward for each line the row should have, so the X-Mailer check at
        // the end also proves that no further line was slipped in. With the headers off and just
        // an id given, for example, index 4 is the Message-ID and index 5 is X-Mailer.
        auto at = lines.begin() + 4; // after From, Reply-To, To, Subject
        if (!c.date.empty()) {
            EXPECT_EQ(*at++, "Date: " + c.date);
        } else if (c.standard) {
            // The iterator has already moved on when the failure text is built, so at[-1] is the
            // line that was matched.
            EXPECT_TRUE(std::regex_match(*at++, generatedDate)) << at[-1];
        }
        if (!c.id.empty()) {
            EXPECT_EQ(*at++, "Message-ID: " + c.id);
        } else if (c.standard) {
            EXPECT_TRUE(std::regex_match(*at++, generatedId)) << at[-1];
        }
        EXPECT_EQ(*at, "X-Mailer: Skorvan (v3.02) Professional");
    }
}

TEST_F(Compose, FixedDateAndMessageIdComposeTheSameBytes)
{
    write_file("notes.txt", "some notes\n");
    // Date and Message-ID are the two parts that change from one composition to the next. With
    // both fixed, two objects filled alike must agree in every byte, and so must two compositions
    // of one object.
    const auto fill = [](CQelSmtpMail& mail) {
        mail.SetSendName("Déjà Vu");
        mail.SetStandardHeaders(true);
        mail.SetDate("Tue, 22 Dec 2026 09:30:00 +0100");
        mail.SetMessageId("<same@example.org>");
        mail.AddAttachment("./notes.txt");
        mail.AddAttachmentData("table.xml", "<t/>");
    };
    CQelSmtpMail one = example_mail(), two = example_mail();
    fill(one);
    fill(two);
    const std::string first = compose(one);
    EXPECT_EQ(compose(one), first);
    EXPECT_EQ(compose(two), first);
}

// An attachment from memory is the part a file of that name and content gives, byte for byte,
// whatever the size (empty, a partial slice, whole slices, across read blocks), and keeps its place
// among file attachments.
TEST_F(Compose, AttachmentFromMemoryIsThePartOfTheSameFile)
{
    // The fixed seed gives the same bytes in each run, so a failing size can be run again. The
    // largest sizes are 54 * 19418 = 1048572 bytes, the read block, which is four bytes short of 1
    // MiB, and seven bytes more than that.
    std::mt19937 rng(5);
    for (std::size_t size : {std::size_t(0), std::size_t(5), std::size_t(53), std::size_t(54), std::size_t(55),
                             std::size_t(108), std::size_t(54) * 19418, std::size_t(54) * 19418 + 7}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (char& c : bytes)
            c = static_cast<char>(rng());
        write_file("photo.png", bytes);
        write_file("README", "read me");
        CQelSmtpMail fromFiles("utf-8"), fromMemory("utf-8");
        // The same README is attached before and after the photo. In the second mail the first one
        // comes from disk and the other two from memory, so equal messages also prove that the two
        // kinds share one order.
        for (const char* path : {"./README", "./photo.png", "./README"})
            fromFiles.AddAttachment(path);
        fromMemory.AddAttachment("./README");
        fromMemory.AddAttachmentData("photo.png", bytes);
        fromMemory.AddAttachmentData("README", "read me");
        const std::string expected = compose(fromFiles);
        EXPECT_NE(expected.find("Content-Type: image/png;\tname=\"=?utf-8?B?cGhvdG8ucG5n?=\""), std::string::npos);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two messages of more than
        // a megabyte.
        EXPECT_TRUE(compose(fromMemory) == expected);
        EXPECT_FALSE(fromMemory.AttachmentFailed());
    }
}

// --- Attachment naming -------------------------------------------------------------------------

struct NameCase {
    // Given unchanged to GetFileName, GetFileType and AddAttachment. Most rows name files that do
    // not exist, so name and type have to come from the path and not from the content.
    std::string path;
    std::string name;      // as GetFileName leaves it ("<unset>": untouched)
    std::string extension; // as GetFileType leaves it
    std::string partName;  // the composed part's name: the path's own last component
    std::string type;      // the composed part's type, the seven built-in entries alone
    std::string typeWithFile; // ... with the media-types file below
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.path; }

// In the format of /etc/mime.types.
const char kMediaTypesFile[] = "# test types\n"
                               "application/pdf\t\tpdf\n"
                               "image/jpeg\t\tjpeg jpg jpe\n"
                               "text/html\t\thtml htm\n"
                               "image/png\t\tpng\n"
                               "application/gzip\tgz\n";

// The encoded word expected for a name in the charset gb2312, which the mails compared with it are
// constructed with. It is one unsplit word, so it fits short names.
std::string encoded(const std::string& name)
{
    return "=?gb2312?B?" +
           base64_encode(reinterpret_cast<const unsigned char*>(name.data()), static_cast<unsigned>(name.size())) +
           "?=";
}

class AttachmentNaming : public ::testing::TestWithParam<NameCase> {};

// Looks at two things that can differ for one path: what the two public helpers leave in their
// output strings, and what the composed part is called. For report.pdf GetFileName leaves its
// output alone, as there is no separator, yet the part is named report.pdf.
TEST_P(AttachmentNaming, NameExtensionAndType)
{
    CQelSmtpMail mail("gb2312");
    std::string name = "<unset>", extension = "<unset>";
    mail.GetFileName(GetParam().path, name);
    mail.GetFileType(GetParam().path, extension);
    EXPECT_EQ(name, GetParam().name);
    EXPECT_EQ(extension, GetParam().extension);

    // The part as composed is named and typed from its own path, without and with the file.
    char tmpl[] = "/tmp/qelmail-types-XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // sizeof counts the literal's closing NUL, which must not end up in the file.
    ASSERT_EQ(write(fd, kMediaTypesFile, sizeof kMediaTypesFile - 1), static_cast<ssize_t>(sizeof kMediaTypesFile - 1));
    close(fd);
    mail.AddAttachment(GetParam().path);
    // The empty name comes first and stands for the built-in types alone; the second pass uses the
    // file just written. Both passes compose the same object, so the change of types must take
    // effect on the next composition.
    for (const std::string& file : {std::string(), std::string(tmpl)}) {
        mail.SetMediaTypesFile(file);
        // An attachment that cannot be opened is reported on stderr. Capturing it keeps the test
        // output readable, and the text is dropped because another test checks it.
        testing::internal::CaptureStderr();
        mail.CreatMessage();
        testing::internal::GetCapturedStderr();
        const std::string& type = file.empty() ? GetParam().type : GetParam().typeWithFile;
        EXPECT_NE(mail.GetMessage().find("Content-Type: " + type + "\tname=\"" + encoded(GetParam().partName) +
                                         "\"\r\n"),
                  std::string::npos)
            << file << "\n"
            << mail.GetMessage();
    }
    std::remove(tmpl);
}

// The semicolon belongs to the value, since the rows are compared with what follows "Content-Type:
// " up to the tab.
const char kOctet[] = "application/octet-stream;";

// GetFileType takes what follows the last dot in the whole path, so "./README" gives "/README" and
// "v1.2/NOTES" gives "2/NOTES"; the composed parts of both are still plain octet streams. A slash
// wins over a backslash: "dir/sub\\file.gif" keeps "sub\\file.gif" as its name. The built-in types
// miss JPG, jpg and htm, and the types file supplies them, whatever the case of the letters.
INSTANTIATE_TEST_SUITE_P(
    Table, AttachmentNaming,
    ::testing::Values(NameCase{"./love.txt", "love.txt", "txt", "love.txt", "text/plain;", "text/plain;"},
                      NameCase{"docs\\photo.jpeg", "photo.jpeg", "jpeg", "photo.jpeg", "image/jpeg;", "image/jpeg;"},
                      NameCase{"dir/sub\\file.gif", "sub\\file.gif", "gif", "sub\\file.gif", "image/gif;", "image/gif;"},
                      NameCase{"a/photo.JPG", "photo.JPG", "JPG", "photo.JPG", kOctet, "image/jpeg;"},
                      NameCase{"a/photo.jpg", "photo.jpg", "jpg", "photo.jpg", kOctet, "image/jpeg;"},
                      NameCase{"a/page.htm", "page.htm", "htm", "page.htm", kOctet, "text/html;"},
                      NameCase{"a/page.html", "page.html", "html", "page.html", "text/html;", "text/html;"},
                      NameCase{"a/feed.xml", "feed.xml", "xml", "feed.xml", "text/xml;", "text/xml;"},
                      NameCase{"a/logo.png", "logo.png", "png", "logo.png", "image/png;", "image/png;"},
                      NameCase{"a/setup.exe", "setup.exe", "exe", "setup.exe", "application/x-msdownload;",
                               "application/x-msdownload;"},
                      NameCase{"a/archive.tar.gz", "archive.tar.gz", "gz", "archive.tar.gz", kOctet,
                               "application/gzip;"},
                      NameCase{"./README", "README", "/README", "README", kOctet, kOctet},
                      NameCase{"dir/", "", "<unset>", "", kOctet, kOctet},
                      NameCase{"x/file.", "file.", "", "file.", kOctet, kOctet},
                      NameCase{"report.pdf", "<unset>", "pdf", "report.pdf", kOctet, "application/pdf;"},
                      NameCase{"report.txt", "<unset>", "txt", "report.txt", "text/plain;", "text/plain;"},
                      NameCase{"NOTES", "<unset>", "<unset>", "NOTES", kOctet, kOctet},
                      NameCase{"v1.2/NOTES", "NOTES", "2/NOTES", "NOTES", kOctet, kOctet}));

// Composition takes nothing over from the attachment before (GetFileName and GetFileType, which
// leave their output alone for a path without a separator or a '.', would).
TEST_F(Compose, EachAttachmentIsNamedFromItsOwnPath)
{
    CQelSmtpMail mail("gb2312");
    // The order matters: y has neither dot nor separator and follows x.png, so a name or type
    // carried over would show up at once. NOTES after photo.png does the same at the end.
    for (const char* p : {"a/x.png", "y", "report.txt", "dir/README", "./report.pdf", "photo.png", "NOTES"})
        mail.AddAttachment(p);
    testing::internal::CaptureStderr();
    const std::string message = compose(mail);
    testing::internal::GetCapturedStderr();
    std::vector<std::string> types;
    // The test for name= leaves out the multipart header and the text part, which have a
    // Content-Type but no name.
    for (const std::string& l : lines_of(message))
        if (l.rfind("Content-Type: ", 0) == 0 && l.find("name=") != std::string::npos)
            types.push_back(l);
    const std::vector<std::string> expected = {
        "Content-Type: image/png;\tname=\"" + encoded("x.png") + "\"",
        "Content-Type: application/octet-stream;\tname=\"" + encoded("y") + "\"",
        "Content-Type: text/plain;\tname=\"" + encoded("report.txt") + "\"",
        "Content-Type: application/octet-stream;\tname=\"" + encoded("README") + "\"",
        "Content-Type: application/octet-stream;\tname=\"" + encoded("report.pdf") + "\"",
        "Content-Type: image/png;\tname=\"" + encoded("photo.png") + "\"",
        "Content-Type: application/octet-stream;\tname=\"" + encoded("NOTES") + "\"",
    };
    EXPECT_EQ(types, expected);
}

// --- Attachment content ------------------------------------------------------------------------

std::vector<std::string> content_lines(const std::string& message)
{
    std::vector<std::string> lines = lines_of(message);
    std::vector<std::string> content;
    std::size_t i = 0;
    // Finds the first attachment. Its header has no space after the colon, while the text part
    // writes one, so a Base64 body is not mistaken for it.
    while (i < lines.size() && lines[i] != "Content-Transfer-Encoding:base64")
        ++i;
    // Skips the header line and the empty line that ends the part's headers. The lines up to the
    // next delimiter are returned, the empty one just before it included. If no attachment was
    // found, i is past the end and the result is empty.
    for (i += 2; i < lines.size() && lines[i].rfind("--simple boundary", 0) != 0; ++i)
        content.push_back(lines[i]);
    return content;
}

// A full slice of 54 bytes gives 72 characters. When the size is a multiple of 54, zero included,
// an extra empty line follows the data: 54 bytes give 72, 0, 0, while 55 give 72, 4, 0.
TEST_F(Compose, ContentLinesFollowTheSize)
{
    const struct {
        std::size_t size;
        std::vector<std::size_t> lengths; // of the content lines, the empty line before the delimiter included
    } cases[] = {{0, {0, 0}}, {5, {8, 0}}, {53, {72, 0}}, {54, {72, 0, 0}}, {55, {72, 4, 0}}, {108, {72, 72, 0, 0}}};
    for (const auto& c : cases) {
        write_file("f.bin", std::string(c.size, 'z'));
        CQelSmtpMail mail("gb2312");
        mail.AddAttachment("f.bin");
        std::vector<std::size_t> got;
        for (const std::string& l : content_lines(compose(mail)))
            got.push_back(l.size());
        EXPECT_EQ(got, c.lengths) << c.size;
    }
}

TEST_F(Compose, LargeFilesArriveWholeAcrossReadBlocks)
{
    std::mt19937 rng(3);
    // One read block, just past it, two whole blocks and a block and one slice (both multiples of
    // 54, so the content ends with an empty line after the second block's lines), and a size that
    // is no multiple of either.
    const std::size_t block = std::size_t(54) * 19418;
    for (std::size_t size : {block, block + 1, 2 * block, block + 54, std::size_t(3) << 20}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (char& c : bytes)
            c = static_cast<char>(rng());
        write_file("big.bin", bytes);
        CQelSmtpMail mail("gb2312");
        mail.AddAttachment("big.bin");
        const std::string message = compose(mail);
        // The exact bytes: each 54-byte slice's own Base64 line, then the closing empty line when the
        // size is a whole number of slices.
        std::string expected;
        // The expected text is built slice by slice with the single-call encoder, so an error at
        // the seam between two read blocks cannot hide in both sides of the comparison.
        for (std::size_t at = 0; at < size; at += 54) {
            const std::size_t n = std::min<std::size_t>(54, size - at);
            expected += base64_encode(reinterpret_cast<const unsigned char*>(bytes.data() + at), n) + "\r\n";
        }
        if (size % 54 == 0)
            expected += "\r\n";
        expected += "\r\n--simple boundary--\r\n";
        const std::size_t start = message.find("Content-Transfer-Encoding:base64\r\n\r\n");
        ASSERT_NE(start, std::string::npos);
        // 36 is the length of the header searched for above: 32 characters and two CR LF pairs.
        // Comparing to the end of the message leaves no room for stray bytes after the closing
        // delimiter.
        EXPECT_TRUE(message.compare(start + 36, std::string::npos, expected) == 0);
        std::string joined;
        const std::vector<std::string> lines = content_lines(message);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // The last two lines are exempt: the final one is empty, and the one before it is
            // either the short last slice or the closing empty line.
            if (i + 2 < lines.size()) {
                ASSERT_EQ(lines[i].size(), 72u) << i;
            }
            joined += lines[i];
        }
        // One block plus a byte has 19419 data lines and one empty line. One exact block has 19418
        // and two. Both come to 19418 + 2.
        EXPECT_EQ(lines.size(), size / 54 + 2) << size;
        EXPECT_TRUE(base64_decode(joined) == bytes) << size;
    }
}

TEST_F(Compose, UnreadableAttachmentsAreReportedAndRemembered)
{
    mkdir("adir", 0700);
    // The line is in the locale's charset where it has the words, else in GB2312 as it always was.
    const std::pair<const char*, std::string> locales[] = {
        {"C", "\xB4\xF2\xBF\xAA\xCE\xC4\xBC\xFE\xCA\xA7\xB0\xDC: "},
        {"C.UTF-8", "\xE6\x89\x93\xE5\xBC\x80\xE6\x96\x87\xE4\xBB\xB6\xE5\xA4\xB1\xE8\xB4\xA5: "}};
    const char* const saved = std::getenv("LC_ALL");
    const std::string savedValue = saved ? saved : "";
    for (const auto& [locale, words] : locales) {
        for (const char* path : {"./missing.txt", "adir"}) {
            setenv("LC_ALL", locale, 1);
            CQelSmtpMail mail("gb2312");
            mail.AddAttachment(path);
            testing::internal::CaptureStderr();
            const std::string message = compose(mail);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(err, words + path + "\n") << locale;
            EXPECT_TRUE(mail.AttachmentFailed()) << path;
            // Headers, two empty lines, then the closing delimiter.
            EXPECT_NE(message.find("Content-Transfer-Encoding:base64\r\n\r\n\r\n--simple boundary--\r\n"),
                      std::string::npos)
                << path;
        }
    }
    if (saved)
        setenv("LC_ALL", savedValue.c_str(), 1);
    else
        unsetenv("LC_ALL");
    // A later composition with a readable file clears the flag.
    write_file("ok.txt", "fine");
    CQelSmtpMail mail("gb2312");
    mail.AddAttachment("ok.txt");
    compose(mail);
    EXPECT_FALSE(mail.AttachmentFailed());
}

// A FIFO tells no size in advance and hands out its bytes in pieces, so the reader has to go on
// until end of file and to bring partial reads together into full slices.
TEST_F(Compose, FifoAttachmentArrivesWhole)
{
    ASSERT_EQ(mkfifo("pipe", 0600), 0);
    std::string bytes(300000, '\0');
    std::mt19937 rng(11);
    for (char& c : bytes)
        c = static_cast<char>(rng());
    // The writer needs its own thread because opening a FIFO blocks until the other end is open
    // too. The 300000 bytes also exceed what a Linux pipe holds by default, so the writer waits
    // for the reader along the way.
    std::thread writer([&] {
        const int fd = open("pipe", O_WRONLY);
        std::size_t at = 0;
        while (fd >= 0 && at < bytes.size()) {
            const ssize_t n = write(fd, bytes.data() + at, std::min<std::size_t>(4096, bytes.size() - at));
            if (n <= 0)
                break;
            // write may take fewer bytes than offered, so the position moves by what was really
            // written.
            at += static_cast<std::size_t>(n);
        }
        close(fd);
    });
    CQelSmtpMail mail("gb2312");
    mail.AddAttachment("pipe");
    std::string joined;
    for (const std::string& l : content_lines(compose(mail)))
        joined += l;
    // Joined before the comparison, so that the thread is finished with bytes and fd before the
    // test ends.
    writer.join();
    EXPECT_FALSE(mail.AttachmentFailed());
    EXPECT_TRUE(base64_decode(joined) == bytes);
}

// --- Body --------------------------------------------------------------------------------------

struct BodyCase {
    const char* what;
    std::string body;
    // Whether the body is expected as Base64; otherwise the part must be labelled 7BIT and hold
    // the text itself.
    bool base64;
    std::string sent; // the bytes the reader gets, line ends brought to CR LF
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.what; }

class BodyEncoding : public ::testing::TestWithParam<BodyCase> {};

TEST_P(BodyEncoding, CanonicalLineEndsAndSafeTransferEncoding)
{
    CQelSmtpMail mail("gb2312");
    mail.SetBodyContent(GetParam().body);
    mail.CreatMessage();
    const std::string& m = mail.GetMessage();
    const std::string head = "Content-Type: text/html;charset=\"gb2312\"\r\nContent-Transfer-Encoding: ";
    const std::size_t at = m.find(head);
    ASSERT_NE(at, std::string::npos);
    // The headers of the part end at the first empty line after the Content-Type; the four bytes
    // of that line end pair are skipped to reach the body.
    const std::size_t start = m.find("\r\n\r\n", at) + 4;
    // The first closing delimiter after the body is the real one even in the row whose body
    // contains such a line, because that body must have been encoded. Had it been sent as it is,
    // the part would be cut off here and the check would fail.
    const std::size_t end = m.find("\r\n--simple boundary--", start);
    const std::string part = m.substr(start, end - start);
    if (GetParam().base64) {
        EXPECT_EQ(m.compare(at + head.size(), 6, "base64"), 0);
        std::string joined;
        // Line lengths are checked before joining, since the decoder stops at a line break and
        // needs the text in one piece.
        for (const std::string& l : lines_of(part)) {
            EXPECT_LE(l.size(), 72u);
            joined += l;
        }
        EXPECT_TRUE(base64_decode(joined) == GetParam().sent);
    } else {
        EXPECT_EQ(m.compare(at + head.size(), 4, "7BIT"), 0);
        // The two line ends belong to the composed text and not to the body: a third one, right
        // before the delimiter, was cut off with it.
        EXPECT_EQ(part, GetParam().sent + "\r\n\r\n");
    }
}

// Bare CR and bare LF each count as a line end: "a\rb\r\r\n" has one after a, one after b and a CR
// LF pair, so three come out. 998 octets are the longest line that may stay as it is; one more
// calls for Base64, as do 8-bit bytes, a NUL and a line that starts like the delimiter.
INSTANTIATE_TEST_SUITE_P(
    Table, BodyEncoding,
    ::testing::Values(BodyCase{"crlf", "a\r\nb", false, "a\r\nb"}, BodyCase{"bare lf", "a\nb\n", false, "a\r\nb\r\n"},
                      BodyCase{"bare cr", "a\rb\r\r\n", false, "a\r\nb\r\n\r\n"},
                      BodyCase{"998 octets", std::string(998, 'x'), false, std::string(998, 'x')},
                      BodyCase{"999 octets", "ok\n" + std::string(999, 'x'), true, "ok\r\n" + std::string(999, 'x')},
                      BodyCase{"utf-8", "caf\xc3\xa9", true, "caf\xc3\xa9"},
                      BodyCase{"nul", std::string("a\0b", 3), true, std::string("a\0b", 3)},
                      BodyCase{"delimiter", "x\n--simple boundary--\ny", true, "x\r\n--simple boundary--\r\ny"},
                      BodyCase{"other dashes", "--simple\n-- simple boundary", false, "--simple\r\n-- simple boundary"}),
    [](const auto& info) {
        // The labels hold blanks and dashes, which a test name must not, so "bare lf" becomes
        // bare_lf. Labels must still differ after that.
        std::string n = info.param.what;
        for (char& c : n)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return n;
    });

// --- Long header lines -------------------------------------------------------------------------

TEST_F(Compose, LongToListIsFoldedAfterCommas)
{
    // Two thousand addresses make far more than one line can hold, so the list has to fold many
    // times.
    CQelSmtpMail mail("gb2312");
    std::vector<std::string> addresses;
    for (int i = 0; i < 2000; ++i) {
        addresses.push_back("user" + std::to_string(i) + "@example.com");
        mail.AddRecvMail(addresses.back());
    }
    std::string to;
    bool inTo = false;
    for (const std::string& l : lines_of(compose(mail))) {
        EXPECT_LE(l.size(), 998u);
        if (l.rfind("To: ", 0) == 0) {
            inTo = true;
            to = l.substr(4);
        } else if (inTo && !l.empty() && l[0] == ' ') {
            // Undoes the folding: a continuation line starts with one blank, which is dropped, and
            // the text before it must end in a comma. A fold inside an address would fail here, or
            // in the comparison with the full list below.
            EXPECT_EQ(to.back(), ',');
            to += l.substr(1);
        } else {
            inTo = false;
        }
    }
    std::string expected;
    for (const auto& a : addresses)
        expected += (expected.empty() ? "" : ",") + a;
    EXPECT_EQ(to, expected);
}

TEST_F(Compose, FoldLeavesRoomForTheTrailingComma)
{
    // "To: " plus five such addresses and four commas is exactly 998 octets: the comma before the
    // sixth must not make it 999.
    CQelSmtpMail mail("gb2312");
    // An address is 186 + 12 = 198 octets, so five of them, four commas and "To: " are 990 + 4 + 4
    // = 998. The fifth therefore has to move to the next line, as a further one follows it.
    for (int i = 0; i < 6; ++i)
        mail.AddRecvMail(std::string(186, 'x') + "@example.com");
    for (const std::string& l : lines_of(compose(mail)))
        EXPECT_LE(l.size(), 998u);
}

TEST_F(Compose, LongDisplayNameIsFoldedIntoEncodedWords)
{
    CQelSmtpMail mail("utf-8");
    // Five hundred characters of three bytes each, much more than one encoded word can carry.
    const std::string name = repeat("\xE7\x88\xB1", 1500);
    mail.SetSendName(name);
    mail.SetSendMail("a@example.com");
    const std::vector<std::string> lines = lines_of(compose(mail));
    std::string decoded;
    std::size_t i = 0;
    // Walks the first line and those that start with a blank, so i ends up at the line after the
    // From header, which must be Reply-To.
    for (; i < lines.size() && (i == 0 || lines[i][0] == ' '); ++i) {
        EXPECT_LE(lines[i].size(), 998u);
        // Six characters are "From: "; a continuation line has just its blank in front.
        std::string word = lines[i].substr(i == 0 ? 6 : 1);
        // The address, 16 characters with its leading blank, stands behind the last word and is
        // taken off before the word's length is judged.
        if (word.size() > 16 && word.compare(word.size() - 16, 16, " <a@example.com>") == 0)
            word.resize(word.size() - 16);
        ASSERT_LE(word.size(), 75u) << i;
        // The word starts with "=?utf-8?B?", ten characters, and ends with "?=", two. Each word is
        // decoded by itself, as a mail reader would do it, so padding in the middle of the name
        // does no harm.
        decoded += base64_decode(word.substr(10, word.size() - 12));
    }
    EXPECT_GT(i, 1u);
    EXPECT_EQ(lines[i - 1].substr(lines[i - 1].size() - 16), " <a@example.com>");
    EXPECT_EQ(decoded, name);
    EXPECT_EQ(lines[i], "Reply-To: a@example.com");
}

struct SubjectCase {
    std::string charset;
    std::string subject;
    // A value of 1 makes the check hold for any split, which is what the rows with mixed or stray
    // bytes use; those rows rely on the limit of 75 and on the joined text.
    std::size_t charBytes; // every word must decode to a whole number of these
};

void PrintTo(const SubjectCase& c, std::ostream* os) { *os << c.charset; }

class LongSubject : public ::testing::TestWithParam<SubjectCase> {};

TEST_P(LongSubject, FoldedIntoShortEncodedWordsOfWholeCharacters)
{
    const SubjectCase& c = GetParam();
    CQelSmtpMail mail(c.charset);
    mail.SetSubject(c.subject);
    mail.CreatMessage();
    std::string decoded;
    std::size_t words = 0;
    bool inSubject = false;
    const std::string prefix = "=?" + c.charset + "?B?";
    // Collects the words of the Subject header alone: the first line and its continuation lines,
    // until a line that does not start with a blank. A blank-led line elsewhere is skipped because
    // inSubject is false by then.
    for (const std::string& l : lines_of(mail.GetMessage())) {
        std::string word;
        if (l.rfind("Subject: ", 0) == 0) {
            inSubject = true;
            word = l.substr(9);
        } else if (inSubject && !l.empty() && l[0] == ' ') {
            word = l.substr(1);
        } else {
            inSubject = false;
            continue;
        }
        ASSERT_LE(word.size(), 75u);
        ASSERT_EQ(word.rfind(prefix, 0), 0u);
        ASSERT_EQ(word.substr(word.size() - 2), "?=");
        const std::string bytes = base64_decode(word.substr(prefix.size(), word.size() - prefix.size() - 2));
        // A reader may decode each word separately, so no character may be spread over two. For
        // gb2312 the frame takes 13 of the 75 characters, the other 62 hold 60 of Base64, that is
        // 45 bytes, and whole two-byte characters can use no more than 44.
        EXPECT_EQ(bytes.size() % c.charBytes, 0u) << "word " << words << " splits a character";
        decoded += bytes;
        ++words;
    }
    EXPECT_GT(words, 1u);
    EXPECT_EQ(decoded, c.subject);
}


INSTANTIATE_TEST_SUITE_P(Charsets, LongSubject,
                         ::testing::Values(SubjectCase{"gb2312", repeat("\xB0\xAE", 2000), 2},   // 爱
                                           SubjectCase{"utf-8", repeat("\xE7\x88\xB1", 2001), 3}, // 爱
                                           SubjectCase{"us-ascii", repeat("x", 2000), 1},
                                           SubjectCase{"UTF-8", "a" + repeat("\xF0\x9F\x92\x8C", 1600), 1},
                                           // stray continuation bytes are characters of their own
                                           SubjectCase{"utf-8", std::string(740, '\x80'), 1}));

// Subjects of moderate length are kept in one word even where that word passes 75 characters. 200
// bytes are 67 groups of three, the last one padded, so 268 characters of Base64, and the closing
// "?=" adds two.
TEST_F(Compose, TwoHundredByteSubjectStaysOneWord)
{
    CQelSmtpMail mail("gb2312");
    mail.SetSubject(std::string(200, 's'));
    mail.CreatMessage();
    const std::string line = lines_of(mail.GetMessage())[3];
    EXPECT_EQ(line.size(), std::string("Subject: =?gb2312?B?").size() + 268 + 2);
}

// --- Field check -------------------------------------------------------------------------------

struct FieldCase {
    const char* what;
    // A plain function pointer, so the lambdas in the table must capture nothing.
    void (*fill)(CQelSmtpMail&);
    const char* errorFragment; // nullptr: the check passes
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.what; }

class FieldCheck : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FieldCheck, NamesTheBadField)
{
    // The charset goes to the constructor, before fill runs, so a row asks for the empty label
    // through its own name: one that starts with "charset".
    CQelSmtpMail mail(std::string(GetParam().what).rfind("charset", 0) == 0 ? "" : "gb2312");
    GetParam().fill(mail);
    std::string error;
    const bool ok = mail.CheckFields(error);
    if (!GetParam().errorFragment) {
        EXPECT_TRUE(ok) << error;
    } else {
        EXPECT_FALSE(ok);
        EXPECT_NE(error.find(GetParam().errorFragment), std::string::npos) << error;
        // The bad value is quoted in the error, and its line breaks must appear there as the
        // characters \r and \n, so that the text stays on one line.
        EXPECT_EQ(error.find('\n'), std::string::npos);
        EXPECT_EQ(error.find('\r'), std::string::npos);
    }
}

// Rows set just the field they are about, so a missing sender or recipient is no error for this
// check. The two length rows for the envelope id sit on the limit of 100 as sent in xtext, where
// '+' and '=' take three characters: 97 + 3 = 100 passes and 98 + 3 = 101 does not.
INSTANTIATE_TEST_SUITE_P(
    Table, FieldCheck,
    ::testing::Values(
        FieldCase{"ok",
                  [](CQelSmtpMail& m) {
                      m.SetSendMail("a@example.com");
                      m.AddRecvMail("b@example.com");
                      m.SetSmtpServer("u", "p", "smtp.example.com", "587");
                      // Line breaks in the subject pass, unlike those in an address, because the
                      // subject goes out in Base64 and cannot start a new header line.
                      m.SetSubject("line\r\nbreaks are encoded");
                  },
                  nullptr},
        FieldCase{"sender_crlf", [](CQelSmtpMail& m) { m.SetSendMail("a@x\r\nBcc: c@y"); }, "sender address \"a@x\\r\\nBcc"},
        FieldCase{"recipient_lf", [](CQelSmtpMail& m) { m.AddRecvMail("ok@x"), m.AddRecvMail("b@x\nRCPT TO:<e@y>"); },
                  "recipient address \"b@x\\nRCPT"},
        FieldCase{"cc_nul", [](CQelSmtpMail& m) { m.AddCcMail(std::string("c@x\0y", 5)); }, "Cc recipient address"},
        FieldCase{"bcc_tab", [](CQelSmtpMail& m) { m.AddBccMail("c@x\ty"); }, "Bcc recipient address"},
        FieldCase{"lists_and_names",
                  [](CQelSmtpMail& m) {
                      m.SetSendMail("Alice <a@example.com>");
                      m.AddRecvMail("\"Smith, Bob\" <b@example.com>, c@example.com");
                      // A group without members is a valid entry for a header, although it holds
                      // no address.
                      m.AddCcMail("undisclosed-recipients:;");
                  },
                  nullptr},
        FieldCase{"sender_list", [](CQelSmtpMail& m) { m.SetSendMail("a@x.test, boss@corp.test"); },
                  "sender address \"a@x.test, boss@corp.test\" holds more than one address"},
        FieldCase{"sender_parameters", [](CQelSmtpMail& m) { m.SetSendMail("<a@x.test> RET=FULL"); },
                  "sender address \"<a@x.test> RET=FULL\" has text after an address"},
        FieldCase{"recipient_empty", [](CQelSmtpMail& m) { m.AddRecvMail(""); }, "recipient address \"\" is empty"},
        FieldCase{"cc_second_of_list", [](CQelSmtpMail& m) { m.AddCcMail("c@x.test, <d@x.test> NOTIFY=NEVER"); },
                  "Cc recipient address \"c@x.test, <d@x.test> NOTIFY=NEVER\" has text after an address"},
        FieldCase{"host_path", [](CQelSmtpMail& m) { m.SetSmtpServer("", "", "evil.example/x", ""); }, "server host"},
        FieldCase{"port_word", [](CQelSmtpMail& m) { m.SetSmtpServer("", "", "h", "smtp"); }, "port \"smtp\""},
        FieldCase{"charset_empty", [](CQelSmtpMail&) {}, "charset label \"\""},
        FieldCase{"date_ok", [](CQelSmtpMail& m) { m.SetDate("Tue, 22 Dec 2026 09:30:00 +0100"); }, nullptr},
        FieldCase{"date_short_ok", [](CQelSmtpMail& m) { m.SetDate("2 Jan 2027 23:59 -0000"); }, nullptr},
        FieldCase{"date_crlf", [](CQelSmtpMail& m) { m.SetDate("Tue, 22 Dec 2026 09:30:00 +0100\r\nBcc: x@y"); },
                  "Date \"Tue, 22 Dec 2026 09:30:00 +0100\\r\\nBcc"},
        FieldCase{"date_zone_name", [](CQelSmtpMail& m) { m.SetDate("Tue, 22 Dec 2026 09:30:00 CET"); },
                  "is not an RFC 5322 date-time"},
        FieldCase{"date_hour", [](CQelSmtpMail& m) { m.SetDate("Tue, 22 Dec 2026 24:00:00 +0100"); }, "Date \"Tue"},
        FieldCase{"date_no_time", [](CQelSmtpMail& m) { m.SetDate("Tue, 22 Dec 2026"); }, "Date \"Tue"},
        FieldCase{"date_day_name", [](CQelSmtpMail& m) { m.SetDate("Tus, 22 Dec 2026 09:30:00 +0100"); }, "Date \"Tus"},
        FieldCase{"date_month", [](CQelSmtpMail& m) { m.SetDate("22 dec 2026 09:30:00 +0100"); }, "Date \"22 dec"},
        FieldCase{"id_ok", [](CQelSmtpMail& m) { m.SetMessageId("<a.b-c+d@example.org>"); }, nullptr},
        FieldCase{"id_literal_ok", [](CQelSmtpMail& m) { m.SetMessageId("<x@[127.0.0.1]>"); }, nullptr},
        FieldCase{"id_no_brackets", [](CQelSmtpMail& m) { m.SetMessageId("a@example.org"); },
                  "Message-ID \"a@example.org\" is not of the form <id@host>"},
        FieldCase{"id_space", [](CQelSmtpMail& m) { m.SetMessageId("<a b@example.org>"); }, "Message-ID \"<a b@"},
        FieldCase{"id_crlf", [](CQelSmtpMail& m) { m.SetMessageId("<a@b>\r\nBcc: x@y"); }, "Message-ID \"<a@b>\\r\\n"},
        FieldCase{"id_no_left", [](CQelSmtpMail& m) { m.SetMessageId("<@example.org>"); }, "Message-ID \"<@"},
        FieldCase{"id_two_dots", [](CQelSmtpMail& m) { m.SetMessageId("<a..b@example.org>"); }, "Message-ID \"<a..b"},
        FieldCase{"id_long", [](CQelSmtpMail& m) { m.SetMessageId("<" + std::string(990, 'x') + "@b>"); },
                  "longer than a header line"},
        FieldCase{"dsn_ok", [](CQelSmtpMail& m) { m.SetDeliveryStatusNotification("success,Delay", "hdrs", "q+1=2"); },
                  nullptr},
        FieldCase{"dsn_never", [](CQelSmtpMail& m) { m.SetDeliveryStatusNotification("NEVER", "", ""); }, nullptr},
        FieldCase{"dsn_envid_100_as_xtext",
                  [](CQelSmtpMail& m) { m.SetDeliveryStatusNotification("", "", std::string(97, 'a') + "+"); },
                  nullptr},
        FieldCase{"dsn_notify_word", [](CQelSmtpMail& m) { m.SetDeliveryStatusNotification("sometimes", "", ""); },
                  "DSN notify \"sometimes\" is not NEVER or a list"},
        FieldCase{"dsn_never_and_more",
                  [](CQelSmtpMail& m) { m.SetDeliveryStatusNotification("NEVER,FAILURE", "", ""); }, "DSN notify"},
        FieldCase{"dsn_notify_empty_item", [](CQelSmtpMail& m) { m.SetDeliveryStatusNotification("SUCCESS,", "", ""); },
                  "DSN notify"},
        FieldCase{"dsn_notify_parameter",
                  [](CQelSmtpMail& m) { m.SetDeliveryStatusNotification("FAILURE ORCPT=rfc822;x@y", "", ""); },
                  "DSN notify"},
        FieldCase{"dsn_return", [](CQelSmtpMail& m) { m.SetDeliveryStatusNotification("", "ALL", ""); },
                  "DSN return \"ALL\" is not FULL or HDRS"},
        FieldCase{"dsn_envid_space", [](CQelSmtpMail& m) { m.SetDeliveryStatusNotification("", "", "a b"); },
                  "DSN envelope id \"a b\""},
        FieldCase{"dsn_envid_crlf",
                  [](CQelSmtpMail& m) { m.SetDeliveryStatusNotification("", "", "a\r\nRCPT TO:<e@y>"); },
                  "DSN envelope id \"a\\r\\nRCPT"},
        FieldCase{"dsn_envid_8bit", [](CQelSmtpMail& m) { m.SetDeliveryStatusNotification("", "", "\xC3\xA9"); },
                  "DSN envelope id"},
        FieldCase{"dsn_envid_101_as_xtext",
                  [](CQelSmtpMail& m) { m.SetDeliveryStatusNotification("", "", std::string(98, 'a') + "="); },
                  "counted as xtext"}));

// Composition makes the safety check itself: what the class composes never carries an injected
// line, whether or not CheckFields was called. Rules that are not about injection (an address
// form, the host) are left to the sender.
struct InjectionCase {
    // Doubles as the test's name, so it must be unique and hold letters, digits and underscores. A
    // label that starts with "charset" also selects the bad charset in the test.
    const char* what;
    void (*fill)(CQelSmtpMail&);
    const char* errorFragment; // nullptr: the message is composed
};

void PrintTo(const InjectionCase& c, std::ostream* os) { *os << c.what; }

class CompositionRefusal : public ::testing::TestWithParam<InjectionCase> {};

TEST_P(CompositionRefusal, NoInjectedMessageIsComposed)
{
    CQelSmtpMail mail(std::string(GetParam().what).rfind("charset", 0) == 0 ? "utf-8\r\nX-Evil: 1" : "gb2312");
    // A good sender and recipient come first, so a refusal can be put down to what fill adds. The
    // SetSendMail rows replace the sender, while the AddRecvMail rows add a second recipient.
    mail.SetSendMail("a@example.com");
    mail.AddRecvMail("b@example.com");
    GetParam().fill(mail);
    mail.CreatMessage();
    if (!GetParam().errorFragment) {
        EXPECT_FALSE(mail.CompositionFailed()) << mail.GetErrorText();
        EXPECT_NE(mail.GetMessage(), "");
        return;
    }
    EXPECT_TRUE(mail.CompositionFailed());
    // The message must be empty and not cut short at the bad field, so that a caller who ignores
    // CompositionFailed has nothing to pass on.
    EXPECT_EQ(mail.GetMessage(), "");
    EXPECT_EQ(mail.GetSendStatus(), CQelSmtpMail::SendStatus::BadField);
    EXPECT_NE(mail.GetErrorText().find(GetParam().errorFragment), std::string::npos) << mail.GetErrorText();
    EXPECT_EQ(mail.GetErrorText().find('\n'), std::string::npos);
    // Sending after the refusal must fail with the same status, and not with one about the server,
    // of which none is set in most rows.
    EXPECT_FALSE(mail.SendMail());
    EXPECT_EQ(mail.GetSendStatus(), CQelSmtpMail::SendStatus::BadField);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CompositionRefusal,
    ::testing::Values(
        InjectionCase{"plain", [](CQelSmtpMail&) {}, nullptr},
        InjectionCase{"classic_bare_names", [](CQelSmtpMail& m) { m.SetSendMail("S"), m.AddRecvMail("R1"); }, nullptr},
        InjectionCase{"host_with_path", [](CQelSmtpMail& m) { m.SetSmtpServer("", "", "evil.example/x", ""); }, nullptr},
        // White space the address parser reads as such (a tab, CR LF that folds) ends no line.
        InjectionCase{"recipient_tab", [](CQelSmtpMail& m) { m.AddRecvMail("\tr@example.com"); }, nullptr},
        InjectionCase{"recipient_folded", [](CQelSmtpMail& m) { m.AddRecvMail("r@example.com,\r\n s@example.com"); },
                      nullptr},
        InjectionCase{"sender_crlf", [](CQelSmtpMail& m) { m.SetSendMail("a@x\r\nBcc: c@y"); },
                      "sender address \"a@x\\r\\nBcc"},
        InjectionCase{"recipient_lf", [](CQelSmtpMail& m) { m.AddRecvMail("b@x\nX-Injected: 1"); },
                      "recipient address \"b@x\\nX-Injected"},
        InjectionCase{"cc_cr", [](CQelSmtpMail& m) { m.AddCcMail("c@x\rX-Injected: 1"); }, "Cc recipient address"},
        InjectionCase{"bcc_nul", [](CQelSmtpMail& m) { m.AddBccMail(std::string("c@x\0y", 5)); }, "Bcc recipient address"},
        InjectionCase{"reply_to_crlf", [](CQelSmtpMail& m) { m.SetReplyTo("r@x\r\nX-Injected: 1"); }, "Reply-To address"},
        InjectionCase{"header_value_crlf", [](CQelSmtpMail& m) { m.AddHeader("X-Note", "a\r\nX-Injected: 1"); },
                      "header X-Note value"},
        InjectionCase{"header_name_colon", [](CQelSmtpMail& m) { m.AddHeader("X-A: b", "c"); }, "header name"},
        InjectionCase{"message_id_crlf", [](CQelSmtpMail& m) { m.SetMessageId("<a@b>\r\nX-Injected: 1"); }, "Message-ID"},
        InjectionCase{"date_crlf", [](CQelSmtpMail& m) { m.SetDate("Tue, 22 Dec 2026 09:30:00 +0100\r\nX-I: 1"); }, "Date"},
        InjectionCase{"charset_crlf", [](CQelSmtpMail&) {}, "charset label"},
        // The null reverse-path sends only a finished message: a composed one would have no From.
        InjectionCase{"null_sender", [](CQelSmtpMail& m) { m.SetSendMail("<>"); }, "the null sender \"<>\""}),
    [](const ::testing::TestParamInfo<InjectionCase>& info) { return std::string(info.param.what); });

TEST_F(Compose, SizeLimitIsCheckedBeforeAndWhileReading)
{
    write_file("five.bin", std::string(5000, 'x'));
    CQelSmtpMail mail("utf-8");
    mail.SetSendMail("a@example.com");
    mail.AddRecvMail("b@example.com");
    mail.SetDiagnostics(false);
    mail.AddAttachment("five.bin");
    // The size of the unlimited message is the yardstick for the rows below. The standard headers
    // are off, so no date or id changes and the text can be compared again later.
    const std::string whole = compose(mail);
    ASSERT_FALSE(mail.CompositionFailed());
    // The limit itself is allowed and one byte less is not. 4096 is below the 5000 bytes of the
    // file alone, so that row can be refused before the content is encoded.
    const struct {
        std::uint64_t limit;
        bool ok;
    } rows[] = {{whole.size(), true}, {whole.size() - 1, false}, {4096, false}, {1, false}};
    for (const auto& row : rows) {
        mail.SetMaxMessageSize(row.limit);
        mail.CreatMessage();
        EXPECT_EQ(mail.CompositionFailed(), !row.ok) << row.limit;
        // A refusal leaves nothing of the earlier, complete message behind, which the same object
        // still held before this composition.
        EXPECT_EQ(mail.GetMessage(), row.ok ? whole : "") << row.limit;
        if (!row.ok) {
            EXPECT_EQ(mail.GetSendStatus(), CQelSmtpMail::SendStatus::TooLarge);
            EXPECT_NE(mail.GetErrorText().find("larger than the size limit of"), std::string::npos);
        }
    }
    // A stream has no size to measure: it is counted while it is read.
    CQelSmtpMail stream("utf-8");
    stream.SetSendMail("a@example.com");
    stream.AddRecvMail("b@example.com");
    // This device has no end, so composing would not finish if the limit were tested just on a
    // size known beforehand or after the whole attachment was read.
    stream.AddAttachment("/dev/zero");
    // 3 << 20 is 3145728 bytes, the 3 MiB that the error text names.
    stream.SetMaxMessageSize(3 << 20);
    stream.CreatMessage();
    EXPECT_TRUE(stream.CompositionFailed());
    EXPECT_EQ(stream.GetMessage(), "");
    EXPECT_EQ(stream.GetErrorText(), "attachment \"/dev/zero\" makes the message larger than the size limit of 3 MiB, "
                                     "so it is not sent");
    EXPECT_FALSE(stream.SendMail());
    EXPECT_EQ(stream.GetSendStatus(), CQelSmtpMail::SendStatus::TooLarge);
}

TEST(FieldCheckCharset, TokenCharactersOnly)
{
    // A label past RFC 2978's 40 characters would leave an encoded word no room for text.
    const std::string longest(40, 'x'), tooLong(41, 'x');
    // The bad characters are those that would end the label inside a header parameter or an
    // encoded word, such as a quote, a semicolon or a question mark, and blanks and line breaks.
    // The last entry is made of good characters and is one too long.
    for (const char* bad : {"gb 2312", "gb\"2312", "utf-8\r\nX-Evil: 1", "a;b", "a(b)", "a?b", "a=b", tooLong.c_str()}) {
        CQelSmtpMail mail(bad);
        std::string error;
        EXPECT_FALSE(mail.CheckFields(error)) << bad;
        EXPECT_NE(error.find("charset label"), std::string::npos) << error;
    }
    // The punctuation in the fourth label is allowed in a charset name, and the longest label has
    // exactly 40 characters.
    for (const char* good : {"gb2312", "UTF-8", "iso-8859-1", "x!#$%&'+-^_`{}~", longest.c_str()}) {
        CQelSmtpMail mail(good);
        std::string error;
        EXPECT_TRUE(mail.CheckFields(error)) << good << ": " << error;
    }
}

// --- No line over 998 octets, whatever the fields hold ---------------------------------------------

struct LongCase {
    const char* name;
    // Called after a sender and a recipient are set and before the composition, so a row can
    // replace the sender or add to what is there.
    std::function<void(CQelSmtpMail&)> fill;
    std::string shownName; // the attachment name a reader must see, "" when none is checked
};

// The temporary directory comes from Compose and the parameter from WithParamInterface.
// TestWithParam would bring in a second testing::Test base beside the one Compose already has.
class LongFields : public Compose, public ::testing::WithParamInterface<LongCase> {};

// Every line of the message and of its parts stays within RFC 5322's 998 octets, by folding and by
// splitting encoded words (RFC 2047), and Python's email parser reads the result without a defect.
TEST_P(LongFields, NoLineOver998AndPythonReadsItBack)
{
    CQelSmtpMail mail("utf-8");
    mail.SetSendMail("a@example.com");
    mail.AddRecvMail("b@example.com");
    mail.SetDiagnostics(false);
    GetParam().fill(mail);
    mail.CreatMessage();
    ASSERT_FALSE(mail.CompositionFailed()) << mail.GetErrorText();
    const std::string& message = mail.GetMessage();
    // Walks the raw text and not lines_of, so that a missing CR LF ends the test at once. end is
    // set first thing in the body, before the loop step uses it; the two octets of the CR LF do
    // not count towards the 998.
    for (std::size_t at = 0, end; at < message.size(); at = end + 2) {
        end = message.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        ASSERT_LE(end - at, 998u) << message.substr(at, 80);
    }
    // Written into the fixture's temporary directory, which is the current one, so the script
    // finds it by its bare name and TearDown removes it together with the output.
    write_file("long.eml", message);
    const std::string cmd = std::string("/usr/bin/python3 ") + QELMAIL_TEST_DIR + "/parse_message.py long.eml > parsed.txt";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in("parsed.txt", std::ios::binary);
    std::stringstream parsed;
    parsed << in.rdbuf();
    // The line breaks on both sides make this match the whole line, so a count that merely starts
    // or ends with 0 does not pass.
    EXPECT_NE(parsed.str().find("\ndefects 0\n"), std::string::npos) << parsed.str();
    if (!GetParam().shownName.empty()) {
        // The name must come back from the parser in one piece, up to the end of its line,
        // although it was split over several lines or words in the header.
        EXPECT_NE(parsed.str().find(" " + GetParam().shownName + "\n"), std::string::npos) << parsed.str();
    }
}

const std::string kUtf8Word = "\xC3\xA9t\xC3\xA9"; // "été"

// The rows come in pairs of kinds: text with blanks, which can be folded at them, and text
// without, such as the word of 1200 letters or the UTF-8 names, which has to go into encoded
// words. Rows without a shown name are judged by their line lengths and by the parser finding no
// defect.
INSTANTIATE_TEST_SUITE_P(
    Table, LongFields,
    ::testing::Values(
        LongCase{"attachment_data_800_octet_name",
                 [](CQelSmtpMail& m) { m.AddAttachmentData(std::string(796, 'n') + ".bin", "hello"); },
                 std::string(796, 'n') + ".bin"},
        LongCase{"attachment_data_800_octet_utf8_text_name",
                 [](CQelSmtpMail& m) { m.AddAttachmentData(repeat(kUtf8Word, 796) + ".txt", "caf\xC3\xA9"); },
                 repeat(kUtf8Word, 796) + ".txt"},
        LongCase{"attachment_data_4000_octet_name",
                 [](CQelSmtpMail& m) { m.AddAttachmentData(repeat("x y ", 4000) + ".png", "png"); },
                 repeat("x y ", 4000) + ".png"},
        LongCase{"subject_5000_ascii", [](CQelSmtpMail& m) { m.SetSubject(repeat("word ", 5000)); }, ""},
        LongCase{"send_name_2000_utf8", [](CQelSmtpMail& m) { m.SetSendName(repeat(kUtf8Word, 2000)); }, ""},
        LongCase{"address_name_words",
                 [](CQelSmtpMail& m) { m.SetSendMail(repeat("Name ", 1500) + "<a@example.com>"); }, ""},
        LongCase{"address_name_one_long_word",
                 [](CQelSmtpMail& m) { m.SetSendMail(std::string(1200, 'x') + " <a@example.com>"); }, ""},
        LongCase{"quoted_address_name",
                 [](CQelSmtpMail& m) { m.AddRecvMail("\"" + repeat("Last, First ", 1200) + "\" <c@example.com>"); },
                 ""},
        LongCase{"reply_to_name_utf8",
                 [](CQelSmtpMail& m) { m.SetReplyTo(repeat(kUtf8Word, 700) + " <r@example.com>"); }, ""},
        LongCase{"many_named_cc",
                 [](CQelSmtpMail& m) {
                     for (int i = 0; i < 200; ++i)
                         m.AddCcMail("Some Body " + std::to_string(i) + " <cc" + std::to_string(i) + "@example.com>");
                 },
                 ""},
        LongCase{"header_value_words", [](CQelSmtpMail& m) { m.AddHeader("X-Long", repeat("value ", 3000)); }, ""},
        LongCase{"header_value_utf8", [](CQelSmtpMail& m) { m.AddHeader("X-Long", repeat(kUtf8Word, 3000)); }, ""},
        LongCase{"mailer_words", [](CQelSmtpMail& m) { m.SetMailer(repeat("Robot ", 2000)); }, ""}),
    [](const ::testing::TestParamInfo<LongCase>& info) { return std::string(info.param.name); });

// What no fold can shorten is refused instead of breaking the limit: the message stays empty.
TEST_F(Compose, UnfoldableLineIsRefused)
{
    CQelSmtpMail mail("utf-8");
    mail.SetSendMail("a@example.com");
    mail.AddRecvMail(std::string(1200, 'z')); // no address, and no space to fold at
    mail.SetDiagnostics(false);
    mail.CreatMessage();
    EXPECT_TRUE(mail.CompositionFailed());
    EXPECT_EQ(mail.GetMessage(), "");
    EXPECT_EQ(mail.GetSendStatus(), CQelSmtpMail::SendStatus::BadField);
    // The error has to begin with the name of the header at fault, hence the search at position 0
    // alone.
    EXPECT_EQ(mail.GetErrorText().rfind("the To header line cannot be folded to 998 octets", 0), 0u) << mail.GetErrorText();
}

// The class is one pointer whatever the library holds behind it (libqelsmtpmail.so.1 keeps its
// layout); a copy has fields of its own.
static_assert(sizeof(CQelSmtpMail) == sizeof(void*), "CQelSmtpMail holds its implementation pointer alone");

TEST_F(Compose, CopiesHoldTheirOwnFields)
{
    CQelSmtpMail original("utf-8");
    original.SetSendMail("a@example.com");
    original.AddRecvMail("b@example.com");
    CQelSmtpMail copy(original);
    // Added after the copy was made: the original must keep its single recipient, which fails if
    // both objects share one implementation.
    copy.AddRecvMail("c@example.com");
    CQelSmtpMail assigned("gb2312");
    // The target was made with another charset, so an equal message shows that assignment takes
    // over the charset along with the other fields.
    assigned = copy;
    const std::string one = compose(original), two = compose(copy);
    EXPECT_NE(one.find("To: b@example.com\r\n"), std::string::npos);
    EXPECT_NE(two.find("To: b@example.com,c@example.com\r\n"), std::string::npos);
    EXPECT_EQ(compose(assigned), two);
    // assigned is not used again after this; the object it was moved into must compose the same
    // text.
    CQelSmtpMail moved(std::move(assigned));
    EXPECT_EQ(compose(moved), two);
}

// A display name set and then taken back leaves no empty encoded word: the From line is the
// sender's own again.
TEST_F(Compose, ClearedSendNameLeavesTheAddressAlone)
{
    for (const char* sender : {"a@example.com", "Ann <a@example.com>"}) {
        CQelSmtpMail mail("utf-8");
        mail.SetSendMail(sender);
        mail.SetSendName("Zo\xC3\xAB");
        // An empty name means no name here, unlike an empty subject, which still leaves its line
        // with an empty word. The second sender shows that the name written with the address comes
        // back, as SetSendName had merely covered it.
        mail.SetSendName("");
        const std::string message = compose(mail);
        EXPECT_EQ(message.substr(0, message.find("\r\n")), std::string("From: ") + sender);
    }
}

// --- An independent MIME parser reads the message back -----------------------------------------

TEST_F(Compose, PythonEmailParsesItBack)
{
    std::string blob(100000, '\0');
    std::mt19937 rng(5);
    for (char& c : blob)
        c = static_cast<char>(rng());
    write_file("blob.bin", blob);
    write_file("love.txt", "hello");
    CQelSmtpMail mail("utf-8");
    mail.SetSendMail("a@example.com");
    mail.AddRecvMail("b@example.com");
    // 89 copies of a nine-byte unit, 801 bytes, so the subject is split into several words. It
    // mixes three-byte characters with ASCII, and the words cannot all break at the same place in
    // the unit.
    mail.SetSubject(repeat("\xE7\x88\xB1 love ", 800));
    const std::string body = "<p>caf\xc3\xa9</p>\n<p>second line</p>\n";
    // The body as the reader must get it: same text with CR LF line ends. Its 8-bit letters force
    // Base64, so the line ends have to be changed before encoding.
    const std::string sentBody = "<p>caf\xc3\xa9</p>\r\n<p>second line</p>\r\n";
    mail.SetBodyContent(body);
    mail.AddAttachment("./blob.bin");
    mail.AddAttachment("./love.txt");
    mail.CreatMessage();
    write_file("mail.eml", mail.GetMessage());

    const std::string cmd = std::string("/usr/bin/python3 ") + QELMAIL_TEST_DIR + "/parse_message.py mail.eml > parsed.txt";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in("parsed.txt", std::ios::binary);
    std::stringstream parsed;
    parsed << in.rdbuf();
    std::ostringstream expected;
    const std::string subject = repeat("\xE7\x88\xB1 love ", 800);
    // The sizes are those of the decoded values, which is why the text part is counted with its CR
    // LF line ends and the subject without the Base64 around it.
    expected << "subject " << subject.size() << "\n"
             << "defects 0\n"
             << "part text/html " << sentBody.size() << "\n"
             << "part application/octet-stream 100000 blob.bin\n"
             << "part text/plain 5 love.txt\n";
    EXPECT_EQ(parsed.str(), expected.str());
    // The bytes themselves: python wrote each part's payload next to the message.
    std::ifstream b0("part1.bin", std::ios::binary), b1("part0.bin", std::ios::binary);
    // The names cross over: b0 reads part1.bin, the first attachment, into p1, and b1 reads
    // part0.bin, the text part, into p0.
    std::stringstream p1, p0;
    p1 << b0.rdbuf();
    p0 << b1.rdbuf();
    EXPECT_TRUE(p1.str() == blob);
    EXPECT_EQ(p0.str(), sentBody);
    std::ifstream s("subject.bin", std::ios::binary);
    std::stringstream sb;
    sb << s.rdbuf();
    // The printed length alone would not show a damaged character, so the decoded subject is
    // compared byte for byte too.
    EXPECT_EQ(sb.str(), subject);
}

} // namespace
