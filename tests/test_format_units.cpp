// The units of the modern format: quoted-printable and the choice of a text part's encoding, MIME
// parameters (RFC 2231 and the RFC 2047 form), random boundaries, Message-ID lists, the layouts as
// policy values, and the DKIM signer's canonicalisation (the verifiers' side is in test_dkim.py).
#include "message/boundary.h"
#include "message/composer.h"
#include "message/dkim.h"
#include "message/message_ids.h"
#include "message/mime_parameter.h"
#include "text/mail_text.h"
#include "text/quoted_printable.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace qelmail;

namespace {

std::string qp_decode(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '=') {
            out += text[i];
        } else if (text.compare(i + 1, 2, "\r\n") == 0) {
            i += 2;
        } else {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
    }
    return out;
}

void expect_qp_lines(const std::string& encoded)
{
    std::size_t at = 0;
    while (at < encoded.size()) {
        std::size_t end = encoded.find("\r\n", at);
        if (end == std::string::npos)
            end = encoded.size();
        const std::string line = encoded.substr(at, end - at);
        EXPECT_LE(line.size(), 76u) << line;
        EXPECT_TRUE(line.empty() || (line.back() != ' ' && line.back() != '\t')) << line;
        for (const char c : line)
            EXPECT_TRUE((c >= 32 && c <= 126) || c == '\t') << line;
        at = end + 2;
    }
}

} // namespace

TEST(QuotedPrintable, RoundTripsAndKeepsLinesShort)
{
    const std::string cases[] = {
        "",
        "plain\r\n",
        "Gr\xC3\xBC\xC3\x9F""e, Welt\r\nzweite Zeile\r\n",
        "trailing space \r\ntrailing tab\t\r\nend with space ",
        "a=b and =3D\r\n",
        std::string(200, 'x') + "\r\n" + std::string(75, 'y') + "\r\n" + std::string(76, 'z'),
        std::string(74, 'x') + "\xC3\xA4\xC3\xA4" + "\r\n",
        std::string("nul\0byte and lone\rCR and lone\nLF", 32),
        std::string(300, '\xE4'),
    };
    for (const std::string& text : cases) {
        const std::string encoded = qp_encode(text);
        EXPECT_EQ(qp_decode(encoded), text);
        EXPECT_EQ(qp_encoded_length(text), encoded.size());
        expect_qp_lines(encoded);
    }
    EXPECT_EQ(qp_encode("caf\xC3\xA9 =\r\n"), "caf=C3=A9 =3D\r\n");
    EXPECT_EQ(qp_encode("a \r\n"), "a=20\r\n");
}

TEST(QuotedPrintable, ChoosesSevenBitThenTheSmaller)
{
    const std::string boundary = "=_0123";
    EXPECT_EQ(choose_text_encoding("Hello\r\nBob\r\n", boundary), TextEncoding::SevenBit);
    EXPECT_EQ(choose_text_encoding(std::string(78, 'a'), boundary), TextEncoding::SevenBit);
    EXPECT_EQ(choose_text_encoding(std::string(79, 'a'), boundary), TextEncoding::QuotedPrintable);
    EXPECT_EQ(choose_text_encoding("Sch\xC3\xB6n, mostly ASCII prose.\r\n", boundary), TextEncoding::QuotedPrintable);
    EXPECT_EQ(choose_text_encoding("\xE4\xB8\xAD\xE6\x96\x87\xE6\x96\x87\xE6\x9C\xAC\r\n", boundary), TextEncoding::Base64);
    EXPECT_EQ(choose_text_encoding("x\r\n--=_0123\r\n", boundary), TextEncoding::QuotedPrintable);
    EXPECT_EQ(choose_text_encoding("bare\nLF", boundary), TextEncoding::QuotedPrintable);
    EXPECT_STREQ(text_encoding_name(TextEncoding::QuotedPrintable), "quoted-printable");
}

TEST(MimeParameter, PlainAsciiAndRfc2231Otherwise)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(mime_parameter("filename", "report.pdf", "utf-8"), V{"filename=report.pdf"});
    EXPECT_EQ(mime_parameter("filename", "my report (1).pdf", "utf-8"), V{"filename=\"my report (1).pdf\""});
    EXPECT_EQ(mime_parameter("filename", "a\"b\\c", "utf-8"), V{"filename*=utf-8''a%22b%5Cc"});
    EXPECT_EQ(mime_parameter("filename", "", "utf-8"), V{"filename=\"\""});
    EXPECT_EQ(mime_parameter("filename", "caf\xC3\xA9.txt", "utf-8"), V{"filename*=utf-8''caf%C3%A9.txt"});
    // A long ASCII name stays one quoted string; a non-ASCII one is continued in whole characters.
    const std::string longAscii(300, 'n');
    EXPECT_EQ(mime_parameter("name", longAscii, "utf-8"), V{"name=" + longAscii});
    std::string cjk;
    for (int i = 0; i < 40; ++i)
        cjk += "\xE6\x96\x87";
    const V pieces = mime_parameter("filename", cjk + ".txt", "utf-8");
    ASSERT_GT(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].rfind("filename*0*=utf-8''%E6%96%87", 0), 0u);
    EXPECT_EQ(pieces[1].rfind("filename*1*=%E6", 0), 0u);
    std::string joined;
    for (const std::string& piece : pieces) {
        EXPECT_LE(piece.size(), 76u);
        joined += piece.substr(piece.find('=') + 1);
    }
    EXPECT_EQ(joined.find("''"), 5u);
    EXPECT_EQ(mime_parameter_encoded_words("name", "caf\xC3\xA9.txt", "utf-8"),
              V{"name=\"=?utf-8?B?Y2Fmw6kudHh0?=\""});
    EXPECT_GT(mime_parameter_encoded_words("name", cjk, "utf-8").size(), 1u);
}

TEST(Boundary, RandomPerCallAndCheckedAgainstContent)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string b = new_boundary();
        ASSERT_EQ(b.size(), 34u);
        EXPECT_EQ(b.rfind("=_", 0), 0u);
        seen.insert(b);
    }
    EXPECT_EQ(seen.size(), 100u);
    const std::string b = new_boundary();
    EXPECT_TRUE(boundary_fits(b, "any text\r\n--other\r\n"));
    EXPECT_FALSE(boundary_fits(b, "text\r\n--" + b + "\r\n"));
    EXPECT_EQ(qp_encode("--" + b).find(b), std::string::npos);
}

TEST(MessageIds, NormalisedAndChecked)
{
    EXPECT_EQ(normalized_message_id("<a.b@example.com>"), "<a.b@example.com>");
    EXPECT_EQ(normalized_message_id("  a.b@example.com "), "<a.b@example.com>");
    EXPECT_EQ(normalized_message_id("a@[127.0.0.1]"), "<a@[127.0.0.1]>");
    for (const char* bad : {"", "nobrackets", "<a@b", "a@b>", "<a b@c>", "<a@b>\r\nBcc: x@y", "<@b>", "<a@>"})
        EXPECT_EQ(normalized_message_id(bad), "") << bad;
    std::vector<std::string> ids;
    std::string error;
    EXPECT_TRUE(parse_message_id_list("<1@a.example>  2@b.example\r\n <3@c.example>", ids, error));
    EXPECT_EQ(ids, (std::vector<std::string>{"<1@a.example>", "<2@b.example>", "<3@c.example>"}));
    EXPECT_FALSE(parse_message_id_list("<1@a.example> oops", ids, error));
    EXPECT_NE(error.find("\"oops\""), std::string::npos);
    EXPECT_FALSE(parse_message_id_list(" \t", ids, error));
}

TEST(DkimCanonical, RelaxedBodyAndHeader)
{
    auto hash = [](const std::string& body, std::size_t step) {
        DkimBodyHash h;
        for (std::size_t at = 0; at < body.size(); at += step)
            h.Update(body.data() + at, std::min(step, body.size() - at));
        return h.Final();
    };
    const std::string empty = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="; // SHA-256 of nothing
    EXPECT_EQ(hash("", 1), empty);
    EXPECT_EQ(hash("\r\n\r\n \t\r\n", 1), empty);
    // "a b\r\n" whichever way it is spaced, ended or cut into pieces.
    const std::string ab = hash("a b\r\n", 100);
    for (const char* body : {"a  b\r\n", "a \t b \r\n", "a b", "a b\r\n\r\n\r\n", "a\tb  \r\n \r\n"})
        for (std::size_t step : {1u, 2u, 7u})
            EXPECT_EQ(hash(body, step), ab) << body;
    EXPECT_NE(hash(" a b\r\n", 1), ab); // leading whitespace becomes one space, not nothing
    EXPECT_NE(hash("a b\r\nc\r\n", 1), ab);
    EXPECT_EQ(dkim_relaxed_header("SUBJECT", "  two   spaces\r\n\tand a fold  "), "subject:two spaces and a fold\r\n");
    const std::vector<RawHeaderField> fields =
        split_header_fields("From: a@b.c\r\nTo: x@y.z,\r\n  w@y.z\r\nSubject : s\r\nTo: v@y.z\r\n");
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[1].value, " x@y.z,\r\n  w@y.z");
    EXPECT_EQ(fields[2].name, "Subject");
    EXPECT_EQ(dkim_signed_names(fields), (std::vector<std::string>{"from", "from", "to", "to", "subject"}));
    EXPECT_NE(dkim_settings_error({"example.com", "bad selector", -1}), "");
    EXPECT_EQ(dkim_settings_error({"example.com", "mail-2026", -1}), "");
}

// The class: the modern format behind its setter, the classic one by default; inline images and
// threads; DKIM refusals through CheckFields and composition.
#include "qelmail/QelSmtpMail.h"

// Every line of a header field, without the line ends.
std::vector<std::string> field_lines(const std::string& field)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = field.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(field.substr(at, end - at));
    lines.push_back(field.substr(at));
    return lines;
}

// The composer holds no layout of its own: what it writes follows the policy value it is given,
// and a copy with a member changed (Python's clone()) is a layout too.
TEST(MessagePolicy, LayoutsAreValuesTheComposerAsks)
{
    std::vector<HeaderPiece> to;
    for (int i = 0; i < 12; ++i)
        to.push_back({"user" + std::to_string(i) + "@example.org", i ? Glue::Comma : Glue::None, false});
    const std::string word = "=?utf-8?B?" + std::string(120, 'Q') + "?=";
    MessagePolicy narrow = MessagePolicy::Modern();
    narrow.fold.width = 40;
    struct Row {
        const char* label;
        MessagePolicy policy;
        std::size_t lines, longest;
    };
    for (const Row& row : {Row{"classic", MessagePolicy::Classic(), 1, 998}, Row{"modern", MessagePolicy::Modern(), 4, 78},
                           Row{"narrow copy", narrow, 7, 40}}) {
        SCOPED_TRACE(row.label);
        const std::vector<std::string> lines = field_lines(row.policy.Fold("To", to, "utf-8"));
        EXPECT_EQ(lines.size(), row.lines);
        for (const std::string& line : lines)
            EXPECT_LE(line.size(), row.longest) << line;
    }
    // Long encoded words: kept whole by the classic layout, split to 75 characters by the modern.
    EXPECT_EQ(field_lines(MessagePolicy::Classic().Fold("Subject", {{word, Glue::None, true}}, "utf-8")).size(), 1u);
    const std::vector<std::string> split = field_lines(MessagePolicy::Modern().Fold("Subject", {{word, Glue::None, true}}, "utf-8"));
    EXPECT_EQ(split.size(), 2u);
    for (const std::string& line : split)
        EXPECT_LE(line.size() - line.find("=?"), kMaxEncodedWord) << line;

    // The composer takes its boundary and preamble from the mail's policy.
    MailFields fields;
    fields.charset = "utf-8";
    fields.hasBody = true;
    fields.body = "hello";
    fields.policy.boundary = "another boundary";
    fields.policy.preamble = "Read me with MIME.";
    fields.policy.mimeVersionName = "MIME-Version";
    MessagePlan plan;
    plan.SetLimit(1 << 20);
    ASSERT_EQ(compose(fields, plan, [](const std::string&) {}).status, Composition::Status::Ok);
    std::string message, path, error;
    ASSERT_TRUE(plan.AppendTo(message, path, error)) << error;
    EXPECT_NE(message.find("\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed;boundary=\"another boundary\"\r\n"
                           "\r\n\r\nRead me with MIME.\r\n--another boundary\r\n"),
              std::string::npos)
        << message;
    EXPECT_EQ(message.find("simple boundary"), std::string::npos);
}

TEST(ModernFormatClass, OffByDefaultOnBehindItsSetter)
{
    CQelSmtpMail mail("utf-8");
    mail.SetSendMail("alice@example.com");
    mail.AddRecvMail("bob@example.org, carol@example.org");
    mail.SetSubject("Report");
    mail.SetTextContent("Hello\n");
    mail.CreatMessage();
    const std::string classic = mail.GetMessage();
    EXPECT_NE(classic.find("X-Mailer: Skorvan (v3.02) Professional\r\n"), std::string::npos);
    EXPECT_NE(classic.find("To: bob@example.org,carol@example.org\r\n"), std::string::npos);
    EXPECT_EQ(mail.GetMessageId(), "");

    mail.SetModernFormat(true);
    mail.SetInReplyTo("first@example.com");
    mail.SetBodyContent("<p><img src=\"cid:logo.png\"></p>");
    mail.AddInlineImageData("logo.png", "\x89PNG");
    mail.CreatMessage();
    const std::string modern = mail.GetMessage();
    EXPECT_EQ(modern.find("X-Mailer"), std::string::npos);
    EXPECT_EQ(modern.find("\r\nReply-To"), std::string::npos);
    EXPECT_NE(modern.find("\r\nSubject: Report\r\n"), std::string::npos);
    EXPECT_NE(modern.find("\r\nTo: bob@example.org, carol@example.org\r\n"), std::string::npos);
    EXPECT_NE(modern.find("\r\nUser-Agent: qelmail/"), std::string::npos);
    EXPECT_NE(modern.find("\r\nIn-Reply-To: <first@example.com>\r\nReferences: <first@example.com>\r\n"),
              std::string::npos);
    EXPECT_NE(modern.find("Content-Type: multipart/related;"), std::string::npos);
    EXPECT_NE(modern.find("\r\nContent-ID: <logo.png>\r\n"), std::string::npos);
    ASSERT_FALSE(mail.GetMessageId().empty());
    EXPECT_NE(modern.find("\r\nMessage-ID: " + mail.GetMessageId() + "\r\n"), std::string::npos);

    std::string error;
    mail.SetBodyContent("<img src='cid:missing.gif'>");
    EXPECT_FALSE(mail.CheckFields(error));
    EXPECT_NE(error.find("cid:missing.gif"), std::string::npos);
    mail.CreatMessage();
    EXPECT_TRUE(mail.CompositionFailed());
}

TEST(ModernFormatClass, DkimKeyThatCannotSignIsRefused)
{
    CQelSmtpMail mail("utf-8");
    mail.SetSendMail("alice@example.com");
    mail.AddRecvMail("bob@example.org");
    mail.SetDkimSigning("example.com", "sel", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    std::string error;
    EXPECT_FALSE(mail.CheckFields(error));
    EXPECT_NE(error.find("DKIM key"), std::string::npos);
    mail.CreatMessage();
    EXPECT_TRUE(mail.CompositionFailed());
    EXPECT_EQ(mail.GetMessage(), "");
    mail.SetDkimSigning("", "", ""); // off again
    EXPECT_TRUE(mail.CheckFields(error)) << error;
}

// A finished message is refused with the very line CheckFields gives for the same settings, and
// stays as it was.
TEST(ModernFormatClass, DkimSignMessageRefusesAsCheckFieldsDoes)
{
    const std::string notKey = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    const struct {
        const char* domain;
        const char* selector;
    } rows[] = {{"example.com", "sel"}, {"exa mple.com", "sel"}, {"example.com", "s;el"}};
    for (const auto& row : rows) {
        CQelSmtpMail mail("utf-8");
        mail.SetSendMail("alice@example.com");
        mail.AddRecvMail("bob@example.org");
        mail.SetDkimSigning(row.domain, row.selector, notKey);
        std::string checkLine;
        EXPECT_FALSE(mail.CheckFields(checkLine));
        const std::string given = "From: alice@example.com\r\nSubject: s\r\n\r\nbody\r\n";
        std::string message = given, error;
        EXPECT_FALSE(CQelSmtpMail::DkimSignMessage(row.domain, row.selector, notKey, message, error));
        EXPECT_EQ(error, checkLine) << row.domain;
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(message, given);
    }
}
