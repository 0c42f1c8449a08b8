// The composer: the model of a mail written out as a message plan, every header line through the
// header writer.
#include "message/composer.h"

#include "message/header_writer.h"
#include "message/media_types.h"
#include "text/base64.h"
#include "text/charset.h"
#include "text/mail_text.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace qelmail {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The charset parameter of a text attachment: none for 7-bit bytes (they read the same in any
// charset a reader assumes), utf-8 for valid UTF-8, else the mail's own charset.
std::string text_charset(const std::string& content, const std::string& mailCharset)
{
    if (!has_8bit_byte(content))
        return "";
    return is_valid_utf8(content) ? "utf-8" : mailCharset;
}

class Composer {
public:
    Composer(const MailFields& fields, const MessagePolicy& policy, MessagePlan& plan, const UnreadableSink& unreadable)
        : f(fields), m_policy(policy), m_plan(plan), m_unreadable(unreadable)
    {
    }
    Composition Run();

private:
    bool Failed() const { return m_result.status != Composition::Status::Ok; }
    void Refuse(Composition::Status status, const std::string& error);
    void Text(const std::string& text);
    void Base64(const std::string& bytes);
    // A header field; `newLine`: the CR LF that ends the line before it comes first.
    void Field(const std::string& name, const std::vector<HeaderPiece>& pieces, const char* separator = ": ",
               bool newLine = true);
    bool SizeFitsUpfront();
    void HeaderSection();
    std::vector<HeaderPiece> FromPieces() const;
    std::vector<HeaderPiece> ListPieces(const std::vector<AddressText>& texts) const;
    std::vector<HeaderPiece> TextPieces(const std::string& name, const std::string& value) const;
    std::vector<HeaderPiece> QuotedWords(const std::string& prefix, const std::string& text, Glue glue,
                                         std::size_t used) const;
    void StandardHeaders();
    void ExtraHeaders();
    void TextPart();
    void BodyPart(const char* subtype, const std::string& content, const std::string* innerBoundary);
    void Attachment(const qelmail::Attachment& attachment);
    void PartHeader(const std::string& type, const std::string& name, const std::string& charset);
    bool ReadWhole(const std::string& path, std::string& content);
    void FileContent(const std::string& path);

    const MailFields& f;
    const MessagePolicy& m_policy;
    MessagePlan& m_plan;
    const UnreadableSink& m_unreadable;
    Composition m_result;
};

void Composer::Refuse(Composition::Status status, const std::string& error)
{
    if (Failed())
        return;
    m_result.status = status;
    m_result.error = error;
}

void Composer::Text(const std::string& text)
{
    if (!Failed() && !m_plan.AddText(text))
        Refuse(Composition::Status::TooLarge, size_limit_error(m_plan.Limit()));
}

void Composer::Base64(const std::string& bytes)
{
    if (Failed())
        return;
    if (char* out = m_plan.ExtendText(base64_lines_length(bytes.size())))
        base64_encode_lines(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
    else
        Refuse(Composition::Status::TooLarge, size_limit_error(m_plan.Limit()));
}

// The one way a header line reaches the message. A piece that no fold can bring under 998 octets
// refuses the mail instead of breaking the limit.
void Composer::Field(const std::string& name, const std::vector<HeaderPiece>& pieces, const char* separator,
                     bool newLine)
{
    if (Failed())
        return;
    const std::string field = header_field(name, pieces, separator);
    if (!header_fits(field))
        return Refuse(Composition::Status::BadField,
                      "the " + name + " header line cannot be folded to 998 octets: " +
                          quote_for_error(field.substr(0, 60)) + "...");
    if (newLine)
        Text("\r\n");
    Text(field);
}

Composition Composer::Run()
{
    const std::string none;
    const std::string error = validate(f, ServerFields{none, none}, Rules::Composition);
    if (!error.empty()) {
        Refuse(Composition::Status::BadField, error);
        return m_result;
    }
    if (!SizeFitsUpfront())
        return m_result;
    HeaderSection();
    TextPart();
    for (const qelmail::Attachment& attachment : f.attachments)
        Attachment(attachment);
    Text("\r\n--" + m_policy.boundary + "--\r\n");
    return m_result;
}

// Refuses before anything is read or allocated when the parts already known (the bodies,
// attachments in memory and those that are regular files) pass the size limit.
bool Composer::SizeFitsUpfront()
{
    std::uint64_t least = f.body.size() + f.text.size();
    for (const qelmail::Attachment& a : f.attachments) {
        struct stat st;
        std::uint64_t size = 0;
        if (a.inMemory)
            size = a.data.size();
        else if (::stat(a.path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            size = static_cast<std::uint64_t>(st.st_size);
        least += base64_lines_length(size) + 2;
        if (!m_plan.Fits(least)) {
            Refuse(Composition::Status::TooLarge, size_limit_error(m_plan.Limit(), a.path, &size));
            return false;
        }
    }
    if (!m_plan.Fits(least))
        Refuse(Composition::Status::TooLarge, size_limit_error(m_plan.Limit()));
    return !Failed();
}

void Composer::HeaderSection()
{
    Field("From", FromPieces(), ": ", false);
    if (f.replyTo.text.empty())
        Field("Reply-To", {{f.sender.AddrSpec(), Glue::None, false}});
    else
        Field("Reply-To", ListPieces({f.replyTo}));
    // Addresses joined by "," alone, as the classic header has them; folded only where a line
    // would be too long.
    Field("To", ListPieces(f.to));
    if (!f.cc.empty())
        Field("Cc", ListPieces(f.cc));
    if (f.hasSubject)
        // One encoded word when the line fits in 998 octets, else several short ones (RFC 2047).
        Field("Subject", encoded_word_pieces(f.charset, f.subject, std::strlen("Subject: ")));
    StandardHeaders();
    ExtraHeaders();
    Field("Mime-Version", {{"1.0", Glue::None, false}});
    Field("Content-Type", {{"multipart/mixed;boundary=\"" + m_policy.boundary + "\"", Glue::None, false}});
    Text("\r\n\r\n");
}

// A name given by SetSendName is always encoded words and beats a display name in the address;
// otherwise the mailbox is written as it was parsed, or the text as it stands when it is none.
std::vector<HeaderPiece> Composer::FromPieces() const
{
    const std::size_t used = std::strlen("From: ");
    if (f.sendName.empty())
        return f.sender.parsed ? mailbox_pieces(f.sender.mailbox, f.charset, used) : word_pieces(f.sender.text);
    const std::string address = f.sender.AddrSpec();
    // A display name too long for one line becomes several short encoded words, like a subject.
    std::vector<HeaderPiece> pieces = encoded_word_pieces(f.charset, f.sendName, used + address.size() + 3);
    pieces.push_back({"<" + address + ">", Glue::Space, false});
    return pieces;
}

// The pieces of an address field from the texts given for it, each an address list; a text that
// is none is written as it stands (the sending rules refuse such a mail before it is sent).
std::vector<HeaderPiece> Composer::ListPieces(const std::vector<AddressText>& texts) const
{
    std::vector<HeaderPiece> pieces;
    for (const AddressText& text : texts) {
        std::vector<HeaderPiece> more = text.parsed ? address_list_pieces(text.list, f.charset) : word_pieces(text.text);
        if (!more.empty())
            more.front().glue = Glue::Comma;
        pieces.insert(pieces.end(), more.begin(), more.end());
    }
    return pieces;
}

// An unstructured value (RFC 5322 section 3.2.5) as header pieces: words joined by single spaces,
// so that the header writer can fold at any of them; 8-bit text as encoded words in the charset.
std::vector<HeaderPiece> Composer::TextPieces(const std::string& name, const std::string& value) const
{
    if (has_8bit_byte(value))
        return encoded_word_pieces(f.charset, value, name.size() + 2);
    return word_pieces(value);
}

// A parameter whose value is the quoted encoded words of `text`: prefix "\"" words "\"", split into
// short words (each on a line of its own) when one would not fit; `used` octets of the line taken.
std::vector<HeaderPiece> Composer::QuotedWords(const std::string& prefix, const std::string& text, Glue glue,
                                               std::size_t used) const
{
    std::vector<HeaderPiece> words = encoded_word_pieces(f.charset, text, used + prefix.size() + 2);
    words.front().text = prefix + "\"" + words.front().text;
    words.front().glue = glue;
    words.back().text += "\"";
    return words;
}

// Date and Message-ID: the caller's values as given; with the standard headers on, generated ones
// for those not given.
void Composer::StandardHeaders()
{
    std::string date = f.date;
    std::string id = f.messageId;
    if (f.standardHeaders && date.empty())
        date = rfc5322_date_now();
    if (f.standardHeaders && id.empty()) {
        id = new_message_id(f.sender.AddrSpec());
        if (id.empty()) // no random source: an ID that is not unique would be worse than no mail
            return Refuse(Composition::Status::NoRandom, "no random source for the Message-ID, so the mail is not sent");
    }
    if (!date.empty())
        Field("Date", {{date, Glue::None, false}});
    if (!id.empty())
        Field("Message-ID", {{id, Glue::None, false}});
}

void Composer::ExtraHeaders()
{
    if (!f.mailer.empty())
        Field("X-Mailer", TextPieces("X-Mailer", f.mailer));
    for (const auto& header : f.headers)
        Field(header.first, TextPieces(header.first, header.second));
}

// The preamble and the first part of the multipart/mixed body: the HTML body, the text body, or
// both in one multipart/alternative (RFC 2046 section 5.1.4: the plainest form first).
void Composer::TextPart()
{
    Text("\r\n" + m_policy.preamble);
    Text("\r\n--" + m_policy.boundary);
    if (!f.hasText)
        return BodyPart("html", f.body, nullptr);
    if (!f.hasBody)
        return BodyPart("plain", f.text, nullptr);
    const std::string& inner = m_policy.alternativeBoundary;
    Field("Content-Type", {{"multipart/alternative;boundary=\"" + inner + "\"", Glue::None, false}});
    Text("\r\n");
    for (const std::string* part : {&f.text, &f.body}) {
        Text("\r\n--" + inner);
        BodyPart(part == &f.text ? "plain" : "html", *part, &inner);
    }
    Text("\r\n--" + inner + "--");
}

// The HTML part keeps its classic two line ends after the body; a text part ends where its text
// does (the delimiter's own CR LF ends the last line), so that the reader gets the text exactly.
void Composer::BodyPart(const char* subtype, const std::string& content, const std::string* innerBoundary)
{
    Field("Content-Type", {{std::string("text/") + subtype + ";charset=\"" + f.charset + '"', Glue::None, false}});
    const std::string body = to_crlf(content);
    if (is_7bit_text(body, m_policy.boundary.c_str()) && (!innerBoundary || is_7bit_text(body, innerBoundary->c_str()))) {
        Field("Content-Transfer-Encoding", {{"7BIT", Glue::None, false}});
        Text("\r\n\r\n");
        Text(body);
        if (std::strcmp(subtype, "plain") != 0)
            Text("\r\n\r\n");
    } else {
        // 8-bit bytes, NUL, overlong lines or a line that could be taken for a delimiter: the
        // bytes travel as Base64 and reach the reader unchanged.
        Field("Content-Transfer-Encoding", {{"base64", Glue::None, false}});
        Text("\r\n\r\n");
        Base64(body);
    }
}

// Each part is named and typed from its own path alone (see part_name). A text part needs its
// bytes seen before its header is written, for the charset parameter; other files are encoded as
// they are read.
void Composer::Attachment(const qelmail::Attachment& attachment)
{
    if (Failed())
        return;
    const std::string name = part_name(attachment.path);
    const std::string type = media_type_text(part_extension(name), f.mediaTypesFile);
    const bool text = type.compare(0, 5, "text/") == 0;
    if (!attachment.inMemory && !text) {
        PartHeader(type, name, "");
        return FileContent(attachment.path);
    }
    std::string read;
    if (!attachment.inMemory && !ReadWhole(attachment.path, read))
        return PartHeader(type, name, "");
    const std::string& content = attachment.inMemory ? attachment.data : read;
    PartHeader(type, name, text ? text_charset(content, f.charset) : "");
    Base64(content);
    if (base64_closing_line_end(content.size()))
        Text("\r\n");
}

// The delimiter and header lines of an attachment part, for files and bytes from memory alike:
// the type, a charset parameter when one is given, and the name as encoded words.
void Composer::PartHeader(const std::string& type, const std::string& name, const std::string& charset)
{
    Text("\r\n--" + m_policy.boundary);
    const std::string head = charset.empty() ? type : type + "charset=\"" + charset + "\";";
    std::vector<HeaderPiece> pieces{{head, Glue::None, false}};
    const std::vector<HeaderPiece> named =
        QuotedWords("name=", name, Glue::Tab, std::strlen("Content-Type: ") + head.size() + 1);
    pieces.insert(pieces.end(), named.begin(), named.end());
    Field("Content-Type", pieces);
    const char* separator = m_policy.attachmentSeparator.c_str();
    Field("Content-Disposition",
          QuotedWords("attachment;filename=", name, Glue::None, std::strlen("Content-Disposition") + std::strlen(separator)),
          separator);
    Field("Content-Transfer-Encoding", {{"base64", Glue::None, false}}, separator);
    Text("\r\n\r\n");
}

// Reads a whole file, counting it against the size limit as it is read: a stream or a growing file
// has no size to check beforehand. False when it cannot be read (noted) or is too large (refused).
bool Composer::ReadWhole(const std::string& path, std::string& content)
{
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        m_unreadable(path);
        return false;
    }
    std::unique_ptr<char[]> block(new char[kBase64ReadBlock]);
    std::size_t got;
    while ((got = std::fread(block.get(), 1, kBase64ReadBlock, file.get())) > 0) {
        if (!m_plan.Fits(base64_lines_length(content.size() + got))) {
            Refuse(Composition::Status::TooLarge, size_limit_error(m_plan.Limit(), path));
            return false;
        }
        content.append(block.get(), got);
    }
    if (std::ferror(file.get())) {
        m_unreadable(path);
        return false;
    }
    return true;
}

// The file becomes a piece of the plan, encoded when its bytes are needed (read whole first when
// it is not a regular file, whose size is known only at its end). An unreadable one is noted and
// leaves its part empty.
void Composer::FileContent(const std::string& path)
{
    if (Failed())
        return;
    std::string error;
    switch (m_plan.AddFile(path, error)) {
    case MessagePlan::Added::Yes:
        return;
    case MessagePlan::Added::Unreadable:
        m_unreadable(path);
        return;
    case MessagePlan::Added::TooLarge:
        Refuse(Composition::Status::TooLarge, size_limit_error(m_plan.Limit(), path));
        return;
    }
}

} // namespace

Composition compose(const MailFields& fields, const MessagePolicy& policy, MessagePlan& plan,
                    const UnreadableSink& unreadable)
{
    return Composer(fields, policy, plan, unreadable).Run();
}

} // namespace qelmail
