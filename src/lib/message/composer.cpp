// The composer: the model of a mail written out as a message plan, every header line through the
// header writer.
#include "message/composer.h"

#include "message/boundary.h"
#include "message/header_writer.h"
#include "message/media_types.h"
#include "message/mime_parameter.h"
#include "text/base64.h"
#include "text/charset.h"
#include "text/mail_text.h"
#include "text/quoted_printable.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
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
    void FileContent(const qelmail::Attachment& attachment);
    const MeasuredFile* MeasuredAttachment(const qelmail::Attachment& attachment) const;
    std::string TypeText(const std::string& name);

    // The modern layout (see composer.h).
    struct Node;
    void ModernRun();
    void ModernHeaders();
    void ModernField(const std::string& name, const std::vector<HeaderPiece>& pieces);
    std::vector<HeaderPiece> ModernFromPieces() const;
    std::vector<HeaderPiece> PhrasePieces(const std::string& text, std::size_t used) const;
    Node BodyTree() const;
    bool ChooseBoundaries(Node& node, const std::string& seed, unsigned& counter);
    void DateAndId(std::string& date, std::string& id);
    void WriteNode(const Node& node, bool topLevel);
    void ModernText(const std::string& subtype, const std::string& content, bool topLevel);
    void ModernAttachment(const qelmail::Attachment& attachment, bool inlineImage);

    const MailFields& f;
    const MessagePolicy& m_policy;
    MessagePlan& m_plan;
    const UnreadableSink& m_unreadable;
    Composition m_result;
    bool m_haveDateAndId = false;
    std::string m_date;
    // The attachments (f.attachments) as SizeFitsUpfront found them, each stat'ed once.
    std::vector<MeasuredFile> m_measured;
    const unsigned m_user = ::geteuid(); // who reads the attachments
    MediaTypeChooser m_types{f.mediaTypesFile};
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
    const std::string error = f.checked ? std::string() : validate(f, ServerFields{none, none}, Rules::Composition);
    if (!error.empty()) {
        Refuse(Composition::Status::BadField, error);
        return m_result;
    }
    if (!SizeFitsUpfront())
        return m_result;
    if (f.modern) {
        ModernRun();
        return m_result;
    }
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
    m_measured.resize(f.attachments.size());
    for (std::size_t i = 0; i < f.attachments.size(); ++i) {
        const qelmail::Attachment& a = f.attachments[i];
        std::uint64_t size = 0;
        if (a.inMemory)
            size = a.data.size();
        else if ((m_measured[i] = measure_file(a.path, m_user)).regular)
            size = m_measured[i].size;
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
    std::string date, id;
    DateAndId(date, id);
    if (Failed())
        return;
    if (!date.empty() && f.modern)
        ModernField("Date", {{date, Glue::None, false}});
    else if (!date.empty())
        Field("Date", {{date, Glue::None, false}});
    if (!id.empty() && f.modern)
        ModernField("Message-ID", {{id, Glue::None, false}});
    else if (!id.empty())
        Field("Message-ID", {{id, Glue::None, false}});
}

// The caller's Date and Message-ID; with the standard headers on, generated ones for those not
// given. Made once per composition.
void Composer::DateAndId(std::string& date, std::string& id)
{
    if (m_haveDateAndId) {
        date = m_date;
        id = m_result.messageId;
        return;
    }
    date = f.date;
    id = f.messageId;
    const bool standard = f.modern && !f.standardHeadersGiven ? true : f.standardHeaders;
    if (standard && date.empty())
        date = rfc5322_date_now();
    if (standard && id.empty()) {
        id = new_message_id(f.sender.AddrSpec());
        if (id.empty()) // no random source: an ID that is not unique would be worse than no mail
            return Refuse(Composition::Status::NoRandom, "no random source for the Message-ID, so the mail is not sent");
    }
    m_haveDateAndId = true;
    m_date = date;
    m_result.messageId = id;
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
    const std::string type = TypeText(name);
    const bool text = type.compare(0, 5, "text/") == 0;
    if (!attachment.inMemory && !text) {
        PartHeader(type, name, "");
        return FileContent(attachment);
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
// leaves its part empty. An attachment was measured by SizeFitsUpfront; an inline image is now.
void Composer::FileContent(const qelmail::Attachment& attachment)
{
    if (Failed())
        return;
    const std::string& path = attachment.path;
    const MeasuredFile* measured = MeasuredAttachment(attachment);
    std::string error;
    switch (m_plan.AddFile(path, measured ? *measured : measure_file(path, m_user), error)) {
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

// What SizeFitsUpfront found of one of f.attachments; nullptr for an inline image.
const MeasuredFile* Composer::MeasuredAttachment(const qelmail::Attachment& attachment) const
{
    const std::less<const qelmail::Attachment*> before;
    const qelmail::Attachment* first = f.attachments.data();
    if (before(&attachment, first) || !before(&attachment, first + m_measured.size()))
        return nullptr;
    return &m_measured[static_cast<std::size_t>(&attachment - first)];
}

// The Content-Type text of a part named `name` (with its closing ';'), by its extension.
std::string Composer::TypeText(const std::string& name) { return m_types.TypeText(part_extension(name)); }

// --- The modern layout: header values plain where they can be, encoded words only where needed,
// folded at 78 characters; one random boundary per multipart; no multipart around a lone body;
// text parts 7bit, quoted-printable or Base64, whichever fits and is smaller; attachment names as
// RFC 2231 parameters; inline images in multipart/related.

const FoldStyle kModernFold{78, ", "};

// The version written in User-Agent where the classic X-Mailer would stand.
const char kUserAgent[] = "qelmail/" QELMAIL_VERSION;

struct Composer::Node {
    enum class Kind { Text, Multipart, File } kind = Kind::Text;
    std::string subtype;                      // "plain", "html"; or "mixed", "alternative", "related"
    const std::string* text = nullptr;        // Text
    const qelmail::Attachment* file = nullptr; // File
    bool inlineImage = false;
    std::string boundary; // Multipart
    std::vector<Node> children;
};

// Encoded words longer than 75 characters (an address's display name is written as one word when
// it fits a 998-octet line) split into words of at most 75 that hold whole characters.
std::vector<HeaderPiece> short_words(const std::vector<HeaderPiece>& pieces, const std::string& charset)
{
    std::vector<HeaderPiece> out;
    const std::string prefix = "=?" + charset + "?B?";
    for (const HeaderPiece& piece : pieces) {
        const std::string& t = piece.text;
        if (!piece.encodedWord || t.size() <= kMaxEncodedWord || t.compare(0, prefix.size(), prefix) != 0 ||
            t.compare(t.size() - 2, 2, "?=") != 0) {
            out.push_back(piece);
            continue;
        }
        const std::string text = base64_decode(t.substr(prefix.size(), t.size() - prefix.size() - 2));
        Glue glue = piece.glue;
        for (std::string& word : split_encoded_words(charset, text)) {
            out.push_back({std::move(word), glue, true});
            glue = Glue::Space;
        }
    }
    return out;
}

// Whether short_words would change anything: most fields hold no encoded word at all.
bool has_long_encoded_word(const std::vector<HeaderPiece>& pieces)
{
    for (const HeaderPiece& piece : pieces)
        if (piece.encodedWord && piece.text.size() > kMaxEncodedWord)
            return true;
    return false;
}

void Composer::ModernField(const std::string& name, const std::vector<HeaderPiece>& given)
{
    if (Failed())
        return;
    const std::string field = header_field(name, has_long_encoded_word(given) ? short_words(given, f.charset) : given,
                                           ": ", kModernFold);
    if (!header_fits(field))
        return Refuse(Composition::Status::BadField, "the " + name + " header line cannot be folded to 998 octets: " +
                                                         quote_for_error(field.substr(0, 60)) + "...");
    Text("\r\n");
    Text(field);
}

// An unstructured text (RFC 5322 section 3.2.5): ASCII words as they are, each run of words that
// need encoding (8-bit bytes, a word that looks like an encoded word, one too long for a line) as
// encoded words of at most 75 characters; the spaces inside a run go into its words, since
// readers drop white space between adjacent encoded words (RFC 2047 section 6.2).
std::vector<HeaderPiece> Composer::PhrasePieces(const std::string& text, std::size_t used) const
{
    const std::vector<HeaderPiece> words = word_pieces(text);
    auto needs = [](const std::string& w) {
        return has_8bit_byte(w) || w.find("=?") != std::string::npos || w.size() > 900;
    };
    std::vector<HeaderPiece> pieces;
    for (std::size_t i = 0; i < words.size();) {
        if (!needs(words[i].text)) {
            pieces.push_back({words[i].text, pieces.empty() ? Glue::None : Glue::Space, false});
            ++i;
            continue;
        }
        std::string run = words[i].text;
        std::size_t end = i + 1;
        // Plain words between two that need encoding join the run: fewer, fuller words.
        while (end < words.size()) {
            std::size_t next = end;
            while (next < words.size() && !needs(words[next].text) && next - end < 2)
                ++next;
            if (next >= words.size() || !needs(words[next].text))
                break;
            for (std::size_t k = end; k <= next; ++k)
                run += " " + words[k].text;
            end = next + 1;
        }
        // Words of at most 75 characters, the first one short enough to share its line.
        const std::size_t line = pieces.empty() ? used : 0;
        const std::size_t first = line + kMaxEncodedWord + 1 > 78 && line < 60 ? 78 - line : kMaxEncodedWord;
        std::vector<HeaderPiece> encoded;
        for (std::string& w : split_encoded_words(f.charset, run, first))
            encoded.push_back({std::move(w), Glue::Space, true});
        encoded.front().glue = pieces.empty() ? Glue::None : Glue::Space;
        pieces.insert(pieces.end(), encoded.begin(), encoded.end());
        i = end;
    }
    return pieces;
}

// The display name of SetSendName as a phrase: atoms or a quoted string when ASCII, encoded words
// when not; otherwise the mailbox as parsed.
std::vector<HeaderPiece> Composer::ModernFromPieces() const
{
    if (f.sendName.empty())
        return f.sender.parsed ? mailbox_pieces(f.sender.mailbox, f.charset, 6) : word_pieces(f.sender.text);
    std::vector<HeaderPiece> pieces;
    if (is_printable_ascii(f.sendName) && f.sendName.find("=?") == std::string::npos)
        pieces.push_back({header_display_name(f.sendName, f.charset), Glue::None, false});
    else
        pieces = PhrasePieces(f.sendName, 6);
    pieces.push_back({"<" + f.sender.AddrSpec() + ">", Glue::Space, false});
    return pieces;
}

void Composer::ModernHeaders()
{
    if (Failed())
        return;
    const std::string from = header_field("From", short_words(ModernFromPieces(), f.charset), ": ", kModernFold);
    Text(from);
    if (!f.replyTo.text.empty())
        ModernField("Reply-To", ListPieces({f.replyTo}));
    if (!f.to.empty())
        ModernField("To", ListPieces(f.to));
    if (!f.cc.empty())
        ModernField("Cc", ListPieces(f.cc));
    if (f.hasSubject)
        ModernField("Subject", PhrasePieces(f.subject, std::strlen("Subject: ")));
    StandardHeaders();
    const std::string inReplyTo = in_reply_to_value(f);
    if (!inReplyTo.empty())
        ModernField("In-Reply-To", {{inReplyTo, Glue::None, false}});
    std::vector<HeaderPiece> references;
    for (const std::string& id : references_value(f))
        references.push_back({id, references.empty() ? Glue::None : Glue::Space, false});
    if (!references.empty())
        ModernField("References", references);
    if (f.mailer == kClassicMailerText)
        ModernField("User-Agent", {{kUserAgent, Glue::None, false}});
    else if (!f.mailer.empty())
        ModernField("X-Mailer", PhrasePieces(f.mailer, 10));
    for (const auto& header : f.headers)
        ModernField(header.first, PhrasePieces(header.second, header.first.size() + 2));
    ModernField("MIME-Version", {{"1.0", Glue::None, false}});
}

// multipart/mixed( multipart/alternative( text/plain, multipart/related( text/html, images ) ),
// attachments ), each level left out where it would hold one part.
Composer::Node Composer::BodyTree() const
{
    auto text = [](const char* subtype, const std::string& content) {
        Node n;
        n.subtype = subtype;
        n.text = &content;
        return n;
    };
    auto file = [](const qelmail::Attachment& a, bool inlineImage) {
        Node n;
        n.kind = Node::Kind::File;
        n.file = &a;
        n.inlineImage = inlineImage;
        return n;
    };
    auto multipart = [](const char* subtype, std::vector<Node> children, bool keep = false) {
        if (children.size() == 1 && !keep)
            return children.front();
        Node n;
        n.kind = Node::Kind::Multipart;
        n.subtype = subtype;
        n.children = std::move(children);
        return n;
    };
    std::vector<Node> main;
    if (f.hasText)
        main.push_back(text("plain", f.text));
    if (f.hasBody) {
        std::vector<Node> related{text("html", f.body)};
        for (const qelmail::Attachment& image : f.inlineImages)
            related.push_back(file(image, true));
        main.push_back(multipart("related", std::move(related)));
    }
    std::vector<Node> mixed;
    if (!main.empty())
        mixed.push_back(multipart("alternative", std::move(main)));
    if (!f.hasBody)
        for (const qelmail::Attachment& image : f.inlineImages)
            mixed.push_back(file(image, true));
    for (const qelmail::Attachment& a : f.attachments)
        mixed.push_back(file(a, false));
    if (mixed.empty())
        mixed.push_back(text("plain", f.text)); // no content at all: an empty text part
    // An attachment stays in a multipart/mixed of its own: readers list the parts of one as
    // attachments, and would show a lone attachment as the message itself.
    const bool attachmentOnly = mixed.front().kind == Node::Kind::File;
    return multipart("mixed", std::move(mixed), attachmentOnly);
}

// A boundary for every multipart, none of which occurs in a body that may go as 7bit
// (quoted-printable and Base64 never hold "=_"): made from the Message-ID and Date (see
// boundary_from), or random when the mail has no Message-ID.
bool Composer::ChooseBoundaries(Node& node, const std::string& seed, unsigned& counter)
{
    if (node.kind != Node::Kind::Multipart)
        return true;
    for (int tries = 0; tries < 8 && node.boundary.empty(); ++tries) {
        const std::string b = seed.empty() ? new_boundary() : boundary_from(seed, counter++);
        if (b.empty())
            break;
        if (boundary_fits(b, f.text) && boundary_fits(b, f.body))
            node.boundary = b;
    }
    if (node.boundary.empty()) {
        Refuse(Composition::Status::NoRandom, "no random source for the MIME boundary, so the mail is not sent");
        return false;
    }
    for (Node& child : node.children)
        if (!ChooseBoundaries(child, seed, counter))
            return false;
    return true;
}

void Composer::ModernRun()
{
    std::string date, id;
    DateAndId(date, id);
    if (Failed())
        return;
    Node root = BodyTree();
    unsigned counter = 0;
    if (!ChooseBoundaries(root, id.empty() ? std::string() : id + ' ' + date, counter))
        return;
    ModernHeaders();
    WriteNode(root, true);
}

// One entity: its header fields (each after the CR LF that ends the line before), the empty line,
// its body. A multipart's parts each end with the CR LF that belongs to the delimiter after them.
void Composer::WriteNode(const Node& node, bool topLevel)
{
    if (Failed())
        return;
    switch (node.kind) {
    case Node::Kind::Text:
        return ModernText(node.subtype, *node.text, topLevel);
    case Node::Kind::File:
        return ModernAttachment(*node.file, node.inlineImage);
    case Node::Kind::Multipart:
        break;
    }
    ModernField("Content-Type", {{"multipart/" + node.subtype + ";", Glue::None, false},
                                 {"boundary=\"" + node.boundary + "\"", Glue::Space, false}});
    Text("\r\n\r\n");
    for (const Node& child : node.children) {
        Text("--" + node.boundary);
        WriteNode(child, false);
        Text("\r\n");
    }
    Text("--" + node.boundary + "--\r\n");
}

void Composer::ModernText(const std::string& subtype, const std::string& content, bool topLevel)
{
    const std::string body = to_crlf(content);
    const bool endsWithLine = body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0;
    TextEncoding encoding = choose_text_encoding(body, "");
    // A lone body whose last line has no line end would gain one as 7bit (a message ends with
    // CR LF); quoted-printable ends it with a soft line break, so the text reads back exactly.
    if (topLevel && encoding == TextEncoding::SevenBit && !body.empty() && !endsWithLine)
        encoding = TextEncoding::QuotedPrintable;
    const std::string charset = is_mime_token(f.charset) ? f.charset : "\"" + f.charset + "\"";
    ModernField("Content-Type", {{"text/" + subtype + ";", Glue::None, false}, {"charset=" + charset, Glue::Space, false}});
    ModernField("Content-Transfer-Encoding", {{text_encoding_name(encoding), Glue::None, false}});
    Text("\r\n\r\n");
    switch (encoding) {
    case TextEncoding::SevenBit:
        Text(body);
        return;
    case TextEncoding::QuotedPrintable:
        Text(qp_encode(body));
        if (topLevel && !endsWithLine)
            Text("=\r\n"); // a soft line break: the text ends where it does
        return;
    case TextEncoding::Base64:
        Base64(body);
        return;
    }
}

// Parameters of a part header as pieces: "type;" then each parameter, a ';' after every one but
// the last, folded between them.
void append_parameters(std::vector<HeaderPiece>& pieces, const std::vector<std::string>& parameters)
{
    for (const std::string& parameter : parameters) {
        pieces.back().text += ';';
        pieces.push_back({parameter, Glue::Space, false});
    }
}

void Composer::ModernAttachment(const qelmail::Attachment& attachment, bool inlineImage)
{
    const std::string name = part_name(attachment.path);
    std::string type = TypeText(name);
    if (!type.empty() && type.back() == ';')
        type.pop_back();
    const bool text = type.compare(0, 5, "text/") == 0;
    std::string read;
    if (text && !attachment.inMemory && !ReadWhole(attachment.path, read))
        read.clear(); // noted as unreadable: the part keeps its header and no content
    const std::string& content = attachment.inMemory ? attachment.data : read;

    std::vector<HeaderPiece> typePieces{{type, Glue::None, false}};
    std::vector<std::string> parameters;
    const std::string charset = text ? text_charset(content, f.charset) : "";
    if (!charset.empty())
        parameters.push_back("charset=" + charset);
    // name= for readers older than RFC 2231: plain when ASCII, else the RFC 2047 form they decode.
    if (is_printable_ascii(name))
        for (const std::string& p : mime_parameter("name", name, f.charset))
            parameters.push_back(p);
    append_parameters(typePieces, parameters);
    if (!is_printable_ascii(name)) {
        typePieces.back().text += ';';
        std::vector<std::string> words = mime_parameter_encoded_words("name", name, f.charset);
        for (std::size_t i = 0; i < words.size(); ++i)
            typePieces.push_back({words[i], Glue::Space, false});
    }
    ModernField("Content-Type", typePieces);
    std::vector<HeaderPiece> disposition{{inlineImage ? "inline" : "attachment", Glue::None, false}};
    append_parameters(disposition, mime_parameter("filename", name, f.charset));
    ModernField("Content-Disposition", disposition);
    if (inlineImage)
        ModernField("Content-ID", {{"<" + attachment.contentId + ">", Glue::None, false}});
    ModernField("Content-Transfer-Encoding", {{"base64", Glue::None, false}});
    Text("\r\n\r\n");
    if (!attachment.inMemory && !text)
        return FileContent(attachment);
    Base64(content);
}

} // namespace

Composition compose(const MailFields& fields, const MessagePolicy& policy, MessagePlan& plan,
                    const UnreadableSink& unreadable)
{
    return Composer(fields, policy, plan, unreadable).Run();
}

} // namespace qelmail
