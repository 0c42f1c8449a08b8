// Composition of mail whose content the caller gives: plain-text and HTML bodies, attachments from
// memory and their charsets, the header lines a caller adds, and the checks of CheckFields and
// CheckCharset that go with them.
#include "qelmail/QelSmtpMail.h"
#include "text/base64.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace qelmail;

namespace {

// The encoder takes an unsigned length, so the size is narrowed here; the tests pass only short
// strings. Expected values built with it hold the encoded text as one unbroken run.
std::string b64(const std::string& text)
{
    return base64_encode(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()));
}

// Cuts before the blank line, so the last header line comes back without its CRLF. With no blank
// line in the message, find gives npos and the whole message is returned.
std::string header_section(const std::string& message) { return message.substr(0, message.find("\r\n\r\n")); }

// --- Bodies ------------------------------------------------------------------------------------

struct BodyCase {
    const char* what;
    std::function<void(CQelSmtpMail&)> fill;
    // Compared exactly, so a case must spell out the part headers, the blank line after them and
    // any line ends the composer adds to the body.
    std::string expected; // what follows the preamble, up to the closing delimiter
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// BodyCase. Without it a failing case would be reported as a dump of raw bytes instead of its
// label.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.what; }

class Bodies : public ::testing::TestWithParam<BodyCase> {};

// Fills a fresh mail from the case, composes it and compares all that follows the preamble, so an
// extra part, a missing line end or text after the closing delimiter fails the case.
TEST_P(Bodies, PartsInOrder)
{
    CQelSmtpMail mail("utf-8");
    GetParam().fill(mail);
    mail.CreatMessage();
    const std::string& message = mail.GetMessage();
    // The first CRLF ends the last header line and the second is the blank line, so the preamble
    // must come directly after the headers.
    const std::string preamble = "\r\n\r\nThis is a multi-part message in MIME format.\r\n";
    const std::size_t at = message.find(preamble);
    ASSERT_NE(at, std::string::npos) << message;
    // substr runs to the end of the message, so the closing delimiter has to be the last thing in
    // it. The CRLF before the dashes belongs to the delimiter and not to the part, which is why
    // the expected values leave it out.
    EXPECT_EQ(message.substr(at + preamble.size()), GetParam().expected + "\r\n--simple boundary--\r\n");
    // The leading CRLF ties the match to the start of a header line, so Content-Type cannot be the
    // first header and a match inside another line does not count.
    EXPECT_NE(header_section(message).find("\r\nContent-Type: multipart/mixed;boundary=\"simple boundary\""),
              std::string::npos);
}

// Opens the outer part that holds both bodies when a mail has text and HTML. The inner parts use a
// boundary of their own, and the inner closing delimiter must come before the outer one.
const std::string kAlternativeHead = "--simple boundary\r\n"
                                     "Content-Type: multipart/alternative;boundary=\"alternative boundary\"\r\n"
                                     "\r\n";

// The cases fix how line ends are treated: a text body has LF turned into CRLF and gets nothing
// appended, while a 7BIT HTML body is followed by two CRLFs. An empty text still produces a part
// with headers and no data.
INSTANTIATE_TEST_SUITE_P(
    Table, Bodies,
    ::testing::Values(
        BodyCase{"html_only", [](CQelSmtpMail& m) { m.SetBodyContent("<p>hi</p>"); },
                 "--simple boundary\r\nContent-Type: text/html;charset=\"utf-8\"\r\n"
                 "Content-Transfer-Encoding: 7BIT\r\n\r\n<p>hi</p>\r\n\r\n"},
        BodyCase{"text_only", [](CQelSmtpMail& m) { m.SetTextContent("hello\nworld\n"); },
                 "--simple boundary\r\nContent-Type: text/plain;charset=\"utf-8\"\r\n"
                 "Content-Transfer-Encoding: 7BIT\r\n\r\nhello\r\nworld\r\n"},
        BodyCase{"empty_text_only", [](CQelSmtpMail& m) { m.SetTextContent(""); },
                 "--simple boundary\r\nContent-Type: text/plain;charset=\"utf-8\"\r\n"
                 "Content-Transfer-Encoding: 7BIT\r\n\r\n"},
        BodyCase{"text_and_html",
                 [](CQelSmtpMail& m) {
                     // HTML is set before text here, yet the plain part is expected first: the
                     // order of the parts does not follow the order of the calls. In
                     // multipart/alternative the last part is the preferred one, so swapping them
                     // would make readers show the plain text.
                     m.SetBodyContent("<p>hi</p>");
                     m.SetTextContent("hi");
                 },
                 kAlternativeHead +
                     "--alternative boundary\r\nContent-Type: text/plain;charset=\"utf-8\"\r\n"
                     "Content-Transfer-Encoding: 7BIT\r\n\r\nhi"
                     "\r\n--alternative boundary\r\nContent-Type: text/html;charset=\"utf-8\"\r\n"
                     "Content-Transfer-Encoding: 7BIT\r\n\r\n<p>hi</p>\r\n\r\n"
                     "\r\n--alternative boundary--"},
        BodyCase{"8bit_text_is_base64", [](CQelSmtpMail& m) { m.SetTextContent("Gr\xC3\xBC\xC3\x9F" "e\n"); },
                 "--simple boundary\r\nContent-Type: text/plain;charset=\"utf-8\"\r\n"
                 "Content-Transfer-Encoding: base64\r\n\r\n" + b64("Gr\xC3\xBC\xC3\x9F" "e\r\n") + "\r\n"},
        BodyCase{"inner_delimiter_in_text_is_base64",
                 [](CQelSmtpMail& m) {
                     // The text holds a line equal to the inner delimiter, which would end its
                     // part early if sent as it is. Base64 has no dash in its alphabet, so the
                     // encoded form cannot contain a delimiter. The encoding is chosen for each
                     // part: the HTML next to it stays 7BIT.
                     m.SetBodyContent("b");
                     m.SetTextContent("--alternative boundary\n");
                 },
                 kAlternativeHead +
                     "--alternative boundary\r\nContent-Type: text/plain;charset=\"utf-8\"\r\n"
                     "Content-Transfer-Encoding: base64\r\n\r\n" + b64("--alternative boundary\r\n") + "\r\n"
                     "\r\n--alternative boundary\r\nContent-Type: text/html;charset=\"utf-8\"\r\n"
                     "Content-Transfer-Encoding: 7BIT\r\n\r\nb\r\n\r\n"
                     "\r\n--alternative boundary--"},
        BodyCase{"inner_delimiter_in_html_alone_stays_7bit",
                 [](CQelSmtpMail& m) { m.SetBodyContent("--alternative boundary"); },
                 "--simple boundary\r\nContent-Type: text/html;charset=\"utf-8\"\r\n"
                 "Content-Transfer-Encoding: 7BIT\r\n\r\n--alternative boundary\r\n\r\n"},
        BodyCase{"text_then_attachment_from_memory",
                 [](CQelSmtpMail& m) {
                     // No line end follows this text, so the CRLF after it in the expected value
                     // is the one that belongs to the next delimiter. The five bytes of the
                     // attachment give eight base64 characters, one of them padding.
                     m.SetTextContent("see attached");
                     m.AddAttachmentData("notes.txt", "hello");
                 },
                 "--simple boundary\r\nContent-Type: text/plain;charset=\"utf-8\"\r\n"
                 "Content-Transfer-Encoding: 7BIT\r\n\r\nsee attached"
                 "\r\n--simple boundary\r\nContent-Type: text/plain;\tname=\"=?utf-8?B?" + b64("notes.txt") + "?=\"\r\n"
                 "Content-Disposition:attachment;filename=\"=?utf-8?B?" + b64("notes.txt") + "?=\"\r\n"
                 "Content-Transfer-Encoding:base64\r\n\r\naGVsbG8=\r\n"}));

// --- Attachments from memory and the charset of text attachments --------------------------------

struct TextAttachmentCase {
    const char* what;
    // Labels the encoded attachment name, and is also the charset a text attachment gets when its
    // bytes are neither ASCII nor valid UTF-8.
    std::string mailCharset;
    // Also used as the name of a real file in the temporary directory, so it must not contain a
    // slash.
    std::string name;
    std::string content;
    // Ends with the semicolon, since the test appends the tab and the name parameter directly to
    // it.
    std::string typeLine; // the whole Content-Type line
};

void PrintTo(const TextAttachmentCase& c, std::ostream* os) { *os << c.what; }

class TextAttachments : public ::testing::TestWithParam<TextAttachmentCase> {};

// The cases show the order of choice for text types: pure ASCII gets no charset, bytes valid as
// UTF-8 get utf-8 whatever the mail uses, and others get the mail's charset. Under gb2312, E5 AD
// A3 E5 BA A6 is labelled utf-8, while BC BE B6 C8 is labelled gb2312 because BC cannot start a
// UTF-8 character. Types outside text, such as image/png, get no charset even with 8-bit bytes.
TEST_P(TextAttachments, CharsetParameterFollowsTheBytes)
{
    const TextAttachmentCase& c = GetParam();
    const std::string word = "=?" + c.mailCharset + "?B?" + b64(c.name) + "?=";
    const std::string expectedType = c.typeLine + "\tname=\"" + word + "\"\r\n";
    // From memory, and from a file of the same name.
    char dir[] = "/tmp/qelmail-text-XXXXXX";
    // mkdtemp writes the final name over the six X characters, so dir has to be a writable array
    // and not a pointer to a literal.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/" + c.name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the mail reads it. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << c.content;
    for (bool inMemory : {true, false}) {
        // A new mail for each pass keeps one attachment per message, so the search below cannot
        // hit the part from the other pass.
        CQelSmtpMail mail(c.mailCharset);
        if (inMemory)
            mail.AddAttachmentData(c.name, c.content);
        else
            mail.AddAttachment(path);
        mail.CreatMessage();
        const std::string& message = mail.GetMessage();
        // The message starts with a body part even though no body was set, and its delimiter and
        // Content-Type would match too. Starting at that part's 7BIT skips it and finds the
        // attachment.
        const std::size_t at = message.find("\r\n--simple boundary\r\nContent-Type: ", message.find("7BIT"));
        ASSERT_NE(at, std::string::npos) << message;
        // 21 is the length of the CRLF, the 17 characters of the delimiter line and its CRLF (2 +
        // 17 + 2), so the comparison starts at the C of Content-Type.
        EXPECT_EQ(message.substr(at + 21, expectedType.size()), expectedType) << (inMemory ? "memory" : "file");
        const std::string head = "Content-Transfer-Encoding:base64\r\n\r\n";
        // Searching from at passes over the body part's headers; the data starts right after the
        // blank line and ends before the CRLF of the closing delimiter.
        const std::size_t data = message.find(head, at) + head.size();
        const std::size_t end = message.find("\r\n--simple boundary--", data);
        std::string b;
        // Line breaks in the encoded data are dropped first, so the decoder gets one unbroken run
        // and the check does not depend on where lines are wrapped.
        for (char ch : message.substr(data, end - data))
            if (ch != '\r' && ch != '\n')
                b += ch;
        EXPECT_EQ(base64_decode(b), c.content);
    }
    // rmdir removes only an empty directory, so the file has to go first.
    std::remove(path.c_str());
    rmdir(dir);
}

// The last two cases are sizes at an edge: empty content still makes a typed part, and 54 bytes
// encode to exactly 72 characters with no padding.
INSTANTIATE_TEST_SUITE_P(
    Table, TextAttachments,
    ::testing::Values(
        TextAttachmentCase{"ascii_txt", "gb2312", "love.txt", "hello", "Content-Type: text/plain;"},
        TextAttachmentCase{"utf8_txt", "gb2312", "report.txt", "\xE5\xAD\xA3\xE5\xBA\xA6",
                           "Content-Type: text/plain;charset=\"utf-8\";"},
        TextAttachmentCase{"gb2312_txt", "gb2312", "report.txt", "\xBC\xBE\xB6\xC8",
                           "Content-Type: text/plain;charset=\"gb2312\";"},
        TextAttachmentCase{"latin1_html", "iso-8859-1", "page.html", "<p>caf\xE9</p>",
                           "Content-Type: text/html;charset=\"iso-8859-1\";"},
        TextAttachmentCase{"utf8_xml", "utf-8", "feed.xml", "<a>\xC3\xA9</a>", "Content-Type: text/xml;charset=\"utf-8\";"},
        TextAttachmentCase{"8bit_binary_keeps_its_type", "utf-8", "photo.png", "\x89PNG\xFF",
                           "Content-Type: image/png;"},
        TextAttachmentCase{"empty_txt", "utf-8", "empty.txt", "", "Content-Type: text/plain;"},
        TextAttachmentCase{"54_bytes", "utf-8", "slice.txt", std::string(54, 'z'), "Content-Type: text/plain;"}));

// The name is read as a file's path would be: a name with a separator shows its last component,
// like the file it names.
TEST(AttachmentData, NamedAndTypedLikeAFileOfThatName)
{
    CQelSmtpMail mail("utf-8");
    mail.AddAttachmentData("chart.png", std::string("\x89PNG\r\n\x1A\n", 8));
    mail.AddAttachmentData("no extension", "x");
    // The only dot is in a directory name. The extension is looked for in the last component
    // alone, so this part is application/octet-stream and is shown as summary.
    mail.AddAttachmentData("reports/2026.q1/summary", "y");
    // A backslash separates components as well, so the name shown is page.gif and the type follows
    // from gif.
    mail.AddAttachmentData("C:\\scans\\page.gif", "z");
    mail.CreatMessage();
    const std::string& message = mail.GetMessage();
    EXPECT_NE(message.find("Content-Type: image/png;\tname=\"=?utf-8?B?" + b64("chart.png") + "?=\""), std::string::npos);
    EXPECT_NE(message.find("Content-Type: application/octet-stream;\tname=\"=?utf-8?B?" + b64("no extension") + "?=\""),
              std::string::npos);
    EXPECT_NE(message.find("Content-Type: application/octet-stream;\tname=\"=?utf-8?B?" + b64("summary") + "?=\""),
              std::string::npos);
    EXPECT_NE(message.find("Content-Type: image/gif;\tname=\"=?utf-8?B?" + b64("page.gif") + "?=\""), std::string::npos);
    EXPECT_FALSE(mail.AttachmentFailed());
}

// With no readable types file the pdf part falls back to application/octet-stream, while the txt
// part is still text/plain, so that type does not depend on the file.
TEST(MediaTypesFile, UnreadableFileTypesNothing)
{
    CQelSmtpMail mail("utf-8");
    mail.SetMediaTypesFile("/nonexistent/mime.types");
    mail.AddAttachmentData("report.pdf", "%PDF-1.4");
    mail.AddAttachmentData("love.txt", "hello");
    mail.CreatMessage();
    EXPECT_NE(mail.GetMessage().find("Content-Type: application/octet-stream;\tname="), std::string::npos);
    EXPECT_NE(mail.GetMessage().find("Content-Type: text/plain;\tname="), std::string::npos);
}

// A composition looks at the file once for all its parts; the next one sees the file as it is then.
TEST(MediaTypesFile, EveryPartTypedAndAChangedFileReadAgain)
{
    char path[] = "/tmp/qelmail-types-change-XXXXXX";
    // mkstemp creates and opens the file. Only the name is needed, so the descriptor is closed at
    // once and the file is rewritten through streams.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    CQelSmtpMail mail("utf-8");
    mail.SetMediaTypesFile(path);
    mail.AddAttachmentData("one.pdf", "%PDF-1.4");
    mail.AddAttachmentData("two.pdf", "%PDF-1.5");
    // The two types differ in length, so the file is 24 bytes in the first round and 30 in the
    // second. The versions differ in size as well as in content, even when both are written within
    // one tick of the file clock.
    for (const char* type : {"application/x-first", "application/x-second-type"}) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << type << "\tpdf\n";
        // The same mail is composed twice: the attachments stay with it and the message is built
        // anew, so the second round must show the new type.
        mail.CreatMessage();
        const std::string& message = mail.GetMessage();
        const std::string line = std::string("Content-Type: ") + type + ";\tname=";
        const std::size_t first = message.find(line);
        EXPECT_NE(first, std::string::npos) << type;
        // Starting one past the first match requires a second occurrence, so both pdf parts must
        // carry the type.
        EXPECT_NE(message.find(line, first + 1), std::string::npos) << type;
    }
    std::remove(path);
}

// --- Header lines ------------------------------------------------------------------------------

TEST(HeaderLines, ReplyToMailerAndAddedHeaders)
{
    CQelSmtpMail mail("utf-8");
    mail.SetSendMail("alice@example.com");
    mail.AddRecvMail("bob@example.org");
    mail.SetSubject("s");
    mail.SetReplyTo("desk@example.net");
    mail.SetMailer("qelmail 1.0.0");
    mail.AddHeader("X-Ticket", "42");
    mail.AddHeader("List-Unsubscribe", "<mailto:leave@example.com>");
    // The literal is split before the e because a hex escape takes as many hex digits as follow,
    // and the e would be read as part of \x9F.
    mail.AddHeader("X-Note", "Gr\xC3\xBC\xC3\x9F" "e");
    mail.AddHeader("X-Empty", "");
    mail.CreatMessage();
    // Compares the whole header, so order and absence count too: added headers come after X-Mailer
    // in the order they were added, and an empty value keeps its line. The subject is encoded even
    // when it is ASCII (s gives cw==), while an added header is encoded only when it has 8-bit
    // bytes.
    EXPECT_EQ(header_section(mail.GetMessage()),
              "From: alice@example.com\r\n"
              "Reply-To: desk@example.net\r\n"
              "To: bob@example.org\r\n"
              "Subject: =?utf-8?B?cw==?=\r\n"
              "X-Mailer: qelmail 1.0.0\r\n"
              "X-Ticket: 42\r\n"
              "List-Unsubscribe: <mailto:leave@example.com>\r\n"
              "X-Note: =?utf-8?B?" + b64("Gr\xC3\xBC\xC3\x9F" "e") + "?=\r\n"
              "X-Empty: \r\n"
              "Mime-Version: 1.0\r\n"
              "Content-Type: multipart/mixed;boundary=\"simple boundary\"");
    std::string error;
    EXPECT_TRUE(mail.CheckFields(error)) << error;

    // An empty mailer removes the line altogether and does not bring back the default, unlike an
    // added header with an empty value.
    mail.SetMailer("");
    mail.CreatMessage();
    EXPECT_EQ(mail.GetMessage().find("X-Mailer"), std::string::npos);
}

TEST(HeaderLines, LongValuesFoldAtSpaces)
{
    std::string value;
    // Each word carries its own offset (word0, word6, word12), so no two are alike and a word
    // lost, repeated or moved by folding shows in the comparison below.
    while (value.size() < 3000)
        value += "word" + std::to_string(value.size()) + " ";
    value += "end";
    CQelSmtpMail mail("utf-8");
    mail.AddHeader("X-Long", value);
    mail.SetMailer(value);
    std::string error;
    // A value longer than a line passes as long as it can be broken at spaces; only a single word
    // too long for a line is refused.
    ASSERT_TRUE(mail.CheckFields(error)) << error;
    mail.CreatMessage();
    const std::string head = header_section(mail.GetMessage());
    std::istringstream lines(head);
    std::size_t longest = 0, folded = 0;
    for (std::string line; std::getline(lines, line);) {
        longest = std::max(longest, line.size()); // the CR stays on the line: 998 + 1
        // A line that starts with a space continues the header above it, so this counts the folds.
        folded += line[0] == ' ';
    }
    EXPECT_LE(longest, 999u);
    // Each value has over 3000 characters, more than three lines of 998 can hold (2994), so each
    // needs at least three folds. A bound of 4 is therefore out of reach if only one of the two
    // headers is folded into four lines.
    EXPECT_GE(folded, 4u);
    // Unfolding gives the value back.
    std::string unfolded;
    // A fold puts CRLF in front of a space that is already in the value, so unfolding drops the
    // CRLF and keeps the space. The body adds 2 to i and the loop adds 1, which passes over all
    // three characters.
    for (std::size_t i = 0; i < head.size(); ++i)
        if (head.compare(i, 3, "\r\n ") == 0)
            unfolded += ' ', i += 2;
        else
            unfolded += head[i];
    // The CRLF on both sides makes the value match as a complete header line, with nothing lost or
    // added at either end.
    EXPECT_NE(unfolded.find("\r\nX-Long: " + value + "\r\n"), std::string::npos);
    EXPECT_NE(unfolded.find("\r\nX-Mailer: " + value + "\r\n"), std::string::npos);
}

// --- Field and charset checks -------------------------------------------------------------------

struct CheckCase {
    const char* what;
    const char* charset;
    std::function<void(CQelSmtpMail&)> fill;
    const char* fieldsError;  // fragment of CheckFields' error; nullptr: it passes
    const char* charsetError; // fragment of CheckCharset's error; nullptr: it passes
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.what; }

class ContentChecks : public ::testing::TestWithParam<CheckCase> {};

// Runs both checks on every case, so an error meant for one must leave the other passing. The mail
// is not composed first: the checks read the fields as the caller set them.
TEST_P(ContentChecks, NameTheField)
{
    CQelSmtpMail mail(GetParam().charset);
    GetParam().fill(mail);
    const struct {
        // Both checks share this signature, so one loop can call either through a member pointer.
        bool (CQelSmtpMail::*check)(std::string&) const;
        const char* fragment;
    } checks[] = {{&CQelSmtpMail::CheckFields, GetParam().fieldsError},
                  {&CQelSmtpMail::CheckCharset, GetParam().charsetError}};
    for (const auto& c : checks) {
        // Starts with text so that a passing check is seen to clear the string; a check that left
        // it alone would fail the comparison with the empty string.
        std::string error = "<unset>";
        const bool ok = (mail.*c.check)(error);
        if (!c.fragment) {
            EXPECT_TRUE(ok) << error;
            EXPECT_EQ(error, "");
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find(c.fragment), std::string::npos) << error;
            // The message must stay on one line even when the refused value has line breaks, so
            // these appear escaped, as in the crlf_in_value case.
            EXPECT_EQ(error.find_first_of("\r\n"), std::string::npos) << error;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ContentChecks,
    ::testing::Values(
        CheckCase{"plain_header", "utf-8", [](CQelSmtpMail& m) { m.AddHeader("X-Ticket", "42"); }, nullptr, nullptr},
        CheckCase{"resent_and_list_fields", "utf-8",
                  [](CQelSmtpMail& m) {
                      m.AddHeader("Resent-From", "a@example.com");
                      m.AddHeader("In-Reply-To", "<id@example.com>");
                  },
                  nullptr, nullptr},
        CheckCase{"from", "utf-8", [](CQelSmtpMail& m) { m.AddHeader("From", "x@example.com"); },
                  "header \"From\" is one the mail writes itself", nullptr},
        CheckCase{"bcc_lower_case", "utf-8", [](CQelSmtpMail& m) { m.AddHeader("bcc", "x@example.com"); },
                  "header \"bcc\" is one", nullptr},
        CheckCase{"content_type", "utf-8", [](CQelSmtpMail& m) { m.AddHeader("Content-Type", "text/plain"); },
                  "header \"Content-Type\" is one", nullptr},
        CheckCase{"content_anything", "utf-8", [](CQelSmtpMail& m) { m.AddHeader("CONTENT-Foo", "x"); },
                  "header \"CONTENT-Foo\" is one", nullptr},
        CheckCase{"mime_version", "utf-8", [](CQelSmtpMail& m) { m.AddHeader("Mime-Version", "1.0"); },
                  "header \"Mime-Version\" is one", nullptr},
        CheckCase{"message_id_date_subject", "utf-8", [](CQelSmtpMail& m) { m.AddHeader("message-id", "<x@y>"); },
                  "header \"message-id\" is one", nullptr},
        CheckCase{"reply_to_has_its_setter", "utf-8", [](CQelSmtpMail& m) { m.AddHeader("Reply-To", "a@b"); },
                  "header \"Reply-To\" is one", nullptr},
        CheckCase{"space_in_name", "utf-8", [](CQelSmtpMail& m) { m.AddHeader("X Ticket", "1"); },
                  "header name \"X Ticket\" is not an RFC 5322 field name", nullptr},
        CheckCase{"colon_in_name", "utf-8", [](CQelSmtpMail& m) { m.AddHeader("X:Y", "1"); }, "header name \"X:Y\"",
                  nullptr},
        CheckCase{"empty_name", "utf-8", [](CQelSmtpMail& m) { m.AddHeader("", "1"); }, "header name \"\"", nullptr},
        CheckCase{"8bit_name", "utf-8", [](CQelSmtpMail& m) { m.AddHeader("X-\xC3\xA9", "1"); }, "header name",
                  nullptr},
        CheckCase{"crlf_in_value", "utf-8", [](CQelSmtpMail& m) { m.AddHeader("X-A", "1\r\nBcc: e@example.org"); },
                  "header X-A value \"1\\r\\nBcc", nullptr},
        CheckCase{"nul_in_value", "utf-8", [](CQelSmtpMail& m) { m.AddHeader("X-A", std::string("a\0b", 3)); },
                  "contains a control character", nullptr},
        CheckCase{"word_longer_than_a_line", "utf-8", [](CQelSmtpMail& m) { m.AddHeader("X-A", "ok " + std::string(998, 'a')); },
                  "has a word longer than a header line", nullptr},
        CheckCase{"lf_in_mailer", "utf-8", [](CQelSmtpMail& m) { m.SetMailer("tool\nBcc: x@y"); },
                  "X-Mailer text \"tool\\nBcc", nullptr},
        CheckCase{"lf_in_modern_subject", "utf-8",
                  [](CQelSmtpMail& m) {
                      m.SetModernFormat(true);
                      m.SetSubject("Invoice\nReply-To: attacker@evil.example\n\n<h1>phish</h1>");
                  },
                  "subject \"Invoice\\nReply-To", nullptr},
        CheckCase{"esc_and_bel_in_modern_subject", "utf-8",
                  [](CQelSmtpMail& m) {
                      m.SetModernFormat(true);
                      m.SetSubject("\x1B[31mred\x07");
                  },
                  "subject", nullptr},
        // The classic layout writes the whole subject and display name as encoded words.
        CheckCase{"cr_in_classic_subject_is_encoded", "utf-8",
                  [](CQelSmtpMail& m) {
                      m.SetSubject("a\rBcc: x@y");
                      m.SetSendName("Bob\nX-Inj: 1");
                  },
                  nullptr, nullptr},
        CheckCase{"lf_in_modern_display_name", "utf-8",
                  [](CQelSmtpMail& m) {
                      m.SetModernFormat(true);
                      m.SetSendName("Bob\nX-Inj: 1");
                  },
                  "display name \"Bob\\nX-Inj: 1\" contains a control character", nullptr},
        CheckCase{"nul_in_8bit_display_name", "utf-8",
                  [](CQelSmtpMail& m) {
                      m.SetModernFormat(true);
                      m.SetSendName(std::string("J\xC3\xB6rg\0x", 7));
                  },
                  "display name", nullptr},
        CheckCase{"lf_in_reply_to", "utf-8", [](CQelSmtpMail& m) { m.SetReplyTo("a@example.com\nBcc: x@y"); },
                  "Reply-To address", nullptr},
        CheckCase{"valid_utf8_everywhere", "utf-8",
                  [](CQelSmtpMail& m) {
                      m.SetSubject("\xE5\xAD\xA3");
                      m.SetSendName("J\xC3\xB6rg");
                      m.SetBodyContent("<p>\xC3\xA9</p>");
                      m.SetTextContent("\xC3\xA9");
                      m.AddAttachment("dir/r\xC3\xA9sum\xC3\xA9.pdf");
                      m.AddAttachmentData("\xC3\xA9.txt", "\xFF binary content is not checked");
                      m.AddHeader("X-Note", "\xC3\xA9");
                  },
                  nullptr, nullptr},
        CheckCase{"subject", "utf-8", [](CQelSmtpMail& m) { m.SetSubject("caf\xE9"); }, nullptr,
                  "subject is not valid in charset \"utf-8\""},
        CheckCase{"display_name", "utf-8", [](CQelSmtpMail& m) { m.SetSendName("J\xF6rg"); }, nullptr,
                  "display name is not valid in charset \"utf-8\""},
        CheckCase{"html_body", "gb2312", [](CQelSmtpMail& m) { m.SetBodyContent("<p>\xFF</p>"); }, nullptr,
                  "HTML body is not valid in charset \"gb2312\""},
        CheckCase{"text_body", "us-ascii", [](CQelSmtpMail& m) { m.SetTextContent("caf\xC3\xA9"); }, nullptr,
                  "text body is not valid in charset \"us-ascii\""},
        CheckCase{"attachment_name", "utf-8", [](CQelSmtpMail& m) { m.AddAttachment("ok/r\xE9sum\xE9.pdf"); }, nullptr,
                  "attachment name \"r"},
        CheckCase{"attachment_directory_is_not_the_name", "utf-8",
                  [](CQelSmtpMail& m) { m.AddAttachment("caf\xE9/notes.txt"); }, nullptr, nullptr},
        CheckCase{"memory_attachment_name", "utf-8", [](CQelSmtpMail& m) { m.AddAttachmentData("\xFF.txt", ""); },
                  nullptr, "attachment name"},
        CheckCase{"header_value", "utf-8", [](CQelSmtpMail& m) { m.AddHeader("X-Note", "\xFF"); }, nullptr,
                  "header X-Note is not valid in charset \"utf-8\""},
        CheckCase{"latin1_takes_every_byte", "iso-8859-1",
                  [](CQelSmtpMail& m) {
                      m.SetSubject("caf\xE9\xFF");
                      m.SetBodyContent("\x80\xFF");
                  },
                  nullptr, nullptr},
        CheckCase{"unknown_label_is_not_checked", "x-no-such-charset",
                  [](CQelSmtpMail& m) { m.SetSubject("\xFF\xFE"); }, nullptr, nullptr}));

// The classic defaults: the X-Mailer line and the Reply-To line naming the sender.
TEST(HeaderLines, ClassDefaults)
{
    CQelSmtpMail mail("gb2312");
    // No SetReplyTo call is made, so the Reply-To line has to come from this address.
    mail.SetSendMail("s@example.com");
    mail.CreatMessage();
    EXPECT_NE(mail.GetMessage().find("\r\nReply-To: s@example.com\r\n"), std::string::npos);
    EXPECT_NE(mail.GetMessage().find("\r\nX-Mailer: Skorvan (v3.02) Professional\r\nMime-Version: 1.0\r\n"),
              std::string::npos);
}

// An independent MIME parser reads a mail with every kind of content back without defects.
TEST(ContentParsedBack, PythonEmailFindsNoDefects)
{
    char dir[] = "/tmp/qelmail-parse-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    CQelSmtpMail mail("utf-8");
    mail.SetSendMail("a@example.com");
    mail.AddRecvMail("b@example.org");
    mail.SetSubject("Gr\xC3\xBC\xC3\x9F" "e");
    // The second line equals the outer delimiter, so the parser would see a part end there if the
    // text were sent as it is.
    mail.SetTextContent("plain\n--simple boundary\n");
    mail.SetBodyContent("<p>Gr\xC3\xBC\xC3\x9F" "e</p>\n");
    mail.AddHeader("X-Note", "Gr\xC3\xBC\xC3\x9F" "e");
    mail.AddAttachmentData("notes.txt", "\xE5\xAD\xA3\n");
    mail.AddAttachmentData("chart.png", std::string(100, '\x89'));
    mail.CreatMessage();
    const std::string path = std::string(dir) + "/mail.eml";
    std::ofstream(path, std::ios::binary) << mail.GetMessage();
    // The shell changes into the directory first, so the mail and the output have relative names.
    // The script is found through QELMAIL_TEST_DIR, and stdin is empty so that nothing can wait
    // for input.
    const std::string cmd = std::string("cd ") + dir + " && /usr/bin/python3 " + QELMAIL_TEST_DIR +
                            "/parse_message.py mail.eml > parsed.txt < /dev/null";
    // The status is that of the last command run, so a missing interpreter, a missing script or a
    // parser error stops the test here, before the output is compared.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(std::string(dir) + "/parsed.txt");
    std::stringstream parsed;
    parsed << in.rdbuf();
    // The sizes are decoded bytes. The subject is 7 because two of its five letters take two
    // bytes. The text is 7 + 19 = 26 and the HTML 3 + 7 + 4 + 2 = 16, each LF having become CRLF.
    // The attached notes stay at 3 + 1 = 4, since attachment line ends are not changed.
    EXPECT_EQ(parsed.str(), "subject 7\n"
                            "defects 0\n"
                            "part text/plain 26\n"
                            "part text/html 16\n"
                            "part text/plain 4 notes.txt\n"
                            "part image/png 100 chart.png\n");
    // Removes the mail and the parser's output together. A failed ASSERT above returns before
    // this, which leaves both files to look at.
    std::system((std::string("rm -rf '") + dir + "'").c_str());
}

} // namespace
