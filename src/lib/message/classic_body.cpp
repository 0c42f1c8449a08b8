// The classic body: one multipart/mixed with the policy's boundary and preamble, holding the HTML
// body, the text body, or both in a multipart/alternative, then each attachment in Base64 with its
// name as quoted encoded words; the classic mail's bytes exactly.
#include "message/composer_core.h"

#include "text/base64.h"
#include "text/mail_text.h"

#include <cstring>

namespace qelmail {

namespace {

class ClassicBody {
public:
    explicit ClassicBody(Composer& composer) : c(composer), f(composer.Fields()), m_policy(composer.Policy()) {}
    void Write();

private:
    void TextPart();
    void BodyPart(const char* subtype, const std::string& content, const std::string* innerBoundary);
    void AttachmentPart(const Attachment& attachment);
    void PartHeader(const std::string& type, const std::string& name, const std::string& charset,
                    const Attachment* file = nullptr);
    std::vector<HeaderPiece> QuotedWords(const std::string& prefix, const std::string& text, Glue glue,
                                         std::size_t used) const;

    Composer& c;
    const MailFields& f;
    const MessagePolicy& m_policy;
};

void ClassicBody::Write()
{
    const std::string boundary = m_policy.boundary;
    c.HeaderSection();
    c.Field("Content-Type", {{"multipart/mixed;boundary=\"" + boundary + "\"", Glue::None, false}});
    c.Text("\r\n\r\n");
    TextPart();
    for (const Attachment& attachment : f.attachments)
        AttachmentPart(attachment);
    c.Text("\r\n--" + boundary + "--\r\n");
}

// The preamble and the first part of the multipart/mixed body: the HTML body, the text body, or
// both in one multipart/alternative (RFC 2046 section 5.1.4: the plainest form first).
void ClassicBody::TextPart()
{
    c.Text("\r\n" + std::string(m_policy.preamble));
    c.Text("\r\n--" + std::string(m_policy.boundary));
    if (!f.hasText)
        return BodyPart("html", f.body, nullptr);
    if (!f.hasBody)
        return BodyPart("plain", f.text, nullptr);
    const std::string inner = m_policy.alternativeBoundary;
    c.Field("Content-Type", {{"multipart/alternative;boundary=\"" + inner + "\"", Glue::None, false}});
    c.Text("\r\n");
    for (const std::string* part : {&f.text, &f.body}) {
        c.Text("\r\n--" + inner);
        BodyPart(part == &f.text ? "plain" : "html", *part, &inner);
    }
    c.Text("\r\n--" + inner + "--");
}

// The HTML part keeps its classic two line ends after the body; a text part ends where its text
// does (the delimiter's own CR LF ends the last line), so that the reader gets the text exactly.
void ClassicBody::BodyPart(const char* subtype, const std::string& content, const std::string* innerBoundary)
{
    c.Field("Content-Type", {{std::string("text/") + subtype + ";charset=\"" + f.charset + '"', Glue::None, false}});
    const std::string body = to_crlf(content);
    if (is_7bit_text(body, m_policy.boundary) && (!innerBoundary || is_7bit_text(body, innerBoundary->c_str()))) {
        c.Field("Content-Transfer-Encoding", {{"7BIT", Glue::None, false}});
        c.Text("\r\n\r\n");
        c.Text(body);
        if (std::strcmp(subtype, "plain") != 0)
            c.Text("\r\n\r\n");
    } else {
        // 8-bit bytes, NUL, overlong lines or a line that could be taken for a delimiter: the
        // bytes travel as Base64 and reach the reader unchanged.
        c.Field("Content-Transfer-Encoding", {{"base64", Glue::None, false}});
        c.Text("\r\n\r\n");
        c.Base64(body);
    }
}

// Each part is named and typed from its own path alone (see part_name). A text part needs its
// bytes seen before its header is written, for the charset parameter; other files are encoded as
// they are read.
void ClassicBody::AttachmentPart(const Attachment& attachment)
{
    if (c.Failed())
        return;
    const std::string name = part_name(attachment.path);
    const std::string type = c.TypeText(name);
    const bool text = type.compare(0, 5, "text/") == 0;
    if (!attachment.inMemory && !text)
        return PartHeader(type, name, "", &attachment);
    std::string read;
    if (!attachment.inMemory && !c.ReadWhole(attachment.path, read))
        return PartHeader(type, name, "");
    const std::string& content = attachment.inMemory ? attachment.data : read;
    PartHeader(type, name, text ? text_charset(content, f.charset) : "");
    c.Base64(content);
    if (base64_closing_line_end(content.size()))
        c.Text("\r\n");
}

// The delimiter and header lines of an attachment part, for files and bytes from memory alike:
// the type, a charset parameter when one is given, and the name as encoded words; for a `file`,
// its content too (Composer::FilePart).
void ClassicBody::PartHeader(const std::string& type, const std::string& name, const std::string& charset,
                             const Attachment* file)
{
    c.Text("\r\n--" + std::string(m_policy.boundary));
    const std::string head = charset.empty() ? type : type + "charset=\"" + charset + "\";";
    std::vector<HeaderPiece> pieces{{head, Glue::None, false}};
    const std::vector<HeaderPiece> named =
        QuotedWords("name=", name, Glue::Tab, std::strlen("Content-Type: ") + head.size() + 1);
    pieces.insert(pieces.end(), named.begin(), named.end());
    c.Field("Content-Type", pieces);
    const char* separator = m_policy.attachmentSeparator;
    c.Field("Content-Disposition",
            QuotedWords("attachment;filename=", name, Glue::None,
                        std::strlen("Content-Disposition") + std::strlen(separator)),
            separator);
    if (file)
        return c.FilePart(*file, separator);
    c.Field("Content-Transfer-Encoding", {{"base64", Glue::None, false}}, separator);
    c.Text("\r\n\r\n");
}

// A parameter whose value is the quoted encoded words of `text`: prefix "\"" words "\"", split into
// short words (each on a line of its own) when one would not fit; `used` octets of the line taken.
std::vector<HeaderPiece> ClassicBody::QuotedWords(const std::string& prefix, const std::string& text, Glue glue,
                                                  std::size_t used) const
{
    std::vector<HeaderPiece> words = encoded_word_pieces(f.charset, text, used + prefix.size() + 2);
    words.front().text = prefix + "\"" + words.front().text;
    words.front().glue = glue;
    words.back().text += "\"";
    return words;
}

} // namespace

void write_classic_message(Composer& composer) { ClassicBody(composer).Write(); }

} // namespace qelmail
