// The composer's core: the checks before anything is written, the header section every layout
// writes (each choice the policy's), and the writing of bytes, header lines and attachment files
// that the two body writers share.
#include "message/composer_core.h"

#include "text/base64.h"
#include "text/mail_text.h"
#include "text/utf8.h"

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

} // namespace

std::string text_charset(const std::string& content, const std::string& mailCharset)
{
    if (!has_8bit_byte(content))
        return "";
    return is_valid_utf8(content) ? "utf-8" : mailCharset;
}

Composer::Composer(const MailFields& fields, MessagePlan& plan, const UnreadableSink& unreadable)
    : f(fields), m_plan(plan), m_unreadable(unreadable), m_user(::geteuid()), m_types(fields.mediaTypesFile)
{
}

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

// The one way a header line is made: false, refusing the mail, when it cannot fold.
bool Composer::Folded(const std::string& name, const std::vector<HeaderPiece>& pieces, const char* separator,
                      std::string& field)
{
    field = f.policy.Fold(name, pieces, f.charset, separator);
    if (header_fits(field))
        return true;
    Refuse(Composition::Status::BadField, "the " + name + " header line cannot be folded to 998 octets: " +
                                              quote_for_error(field.substr(0, 60)) + "...");
    return false;
}

// The one way a header line reaches the message.
void Composer::Field(const std::string& name, const std::vector<HeaderPiece>& pieces, const char* separator,
                     bool newLine)
{
    std::string field;
    if (Failed() || !Folded(name, pieces, separator, field))
        return;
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
    switch (f.policy.body) {
    case BodyLayout::ClassicMixed:
        write_classic_message(*this);
        break;
    case BodyLayout::PartTree:
        write_modern_message(*this);
        break;
    }
    return m_result;
}

// Refuses before anything is read or allocated when the parts already known (the bodies,
// attachments in memory and those that are regular files) pass the size limit.
bool Composer::SizeFitsUpfront()
{
    std::uint64_t least = f.body.size() + f.text.size();
    m_measured.resize(f.attachments.size());
    for (std::size_t i = 0; i < f.attachments.size(); ++i) {
        const Attachment& a = f.attachments[i];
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
    const MessagePolicy& p = f.policy;
    Field("From", FromPieces(), ": ", false);
    if (!f.replyTo.text.empty())
        Field("Reply-To", ListPieces({f.replyTo}));
    else if (p.replyToSender)
        Field("Reply-To", {{f.sender.AddrSpec(), Glue::None, false}});
    if (!f.to.empty() || p.toWhenEmpty)
        Field("To", ListPieces(f.to));
    if (!f.cc.empty())
        Field("Cc", ListPieces(f.cc));
    if (f.hasSubject)
        Field("Subject", text_pieces(p.subject, f.charset, f.subject, std::strlen("Subject: ")));
    StandardHeaders();
    if (p.threads)
        ThreadHeaders();
    MailerHeader();
    for (const auto& header : f.headers)
        Field(header.first, Unstructured(header.first, header.second));
    Field(p.mimeVersionName, {{"1.0", Glue::None, false}});
}

// A name given by SetSendName beats a display name in the address; otherwise the mailbox is
// written as it was parsed, or the text as it stands when it is none.
std::vector<HeaderPiece> Composer::FromPieces() const
{
    const std::size_t used = std::strlen("From: ");
    if (f.sendName.empty())
        return f.sender.parsed ? mailbox_pieces(f.sender.mailbox, f.charset, used) : word_pieces(f.sender.text);
    const std::string address = "<" + f.sender.AddrSpec() + ">";
    // A lone encoded word stays on the line with the address after it, or becomes several short
    // ones.
    std::vector<HeaderPiece> pieces = text_pieces(f.policy.senderName, f.charset, f.sendName, used, address.size() + 1);
    pieces.push_back({address, Glue::Space, false});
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

// An unstructured value (RFC 5322 section 3.2.5) of the field `name` in the policy's form.
std::vector<HeaderPiece> Composer::Unstructured(const std::string& name, const std::string& value) const
{
    return text_pieces(f.policy.unstructured, f.charset, value, name.size() + 2);
}

void Composer::StandardHeaders()
{
    std::string date, id;
    DateAndId(date, id);
    if (!date.empty())
        Field("Date", {{date, Glue::None, false}});
    if (!id.empty())
        Field("Message-ID", {{id, Glue::None, false}});
}

void Composer::DateAndId(std::string& date, std::string& id)
{
    if (m_haveDateAndId) {
        date = m_date;
        id = m_result.messageId;
        return;
    }
    date = f.date;
    id = f.messageId;
    const bool standard = f.standardHeadersGiven ? f.standardHeaders : f.policy.standardHeadersByDefault;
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

// In-Reply-To and References (RFC 5322 section 3.6.4).
void Composer::ThreadHeaders()
{
    const std::string inReplyTo = in_reply_to_value(f);
    if (!inReplyTo.empty())
        Field("In-Reply-To", {{inReplyTo, Glue::None, false}});
    std::vector<HeaderPiece> references;
    for (const std::string& id : references_value(f))
        references.push_back({id, references.empty() ? Glue::None : Glue::Space, false});
    if (!references.empty())
        Field("References", references);
}

// The X-Mailer text, or a User-Agent line in place of the class's default text when the policy
// has one.
void Composer::MailerHeader()
{
    if (*f.policy.userAgent && f.mailer == kClassicMailerText)
        Field("User-Agent", {{f.policy.userAgent, Glue::None, false}});
    else if (!f.mailer.empty())
        Field("X-Mailer", Unstructured("X-Mailer", f.mailer));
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

// A regular file's part is Base64 in the classic form of the plan and the file's bytes as they are,
// Content-Transfer-Encoding binary (RFC 3030), in its binary form, which goes only to a server
// that takes BODY=BINARYMIME; a stream (read whole now) is Base64 in both. An attachment was
// measured by SizeFitsUpfront; an inline image is now.
void Composer::FilePart(const Attachment& attachment, const char* separator)
{
    if (Failed())
        return;
    const MeasuredFile* known = MeasuredAttachment(attachment);
    const MeasuredFile measured = known ? *known : measure_file(attachment.path, m_user);
    std::string classic, binary;
    if (!Folded("Content-Transfer-Encoding", {{"base64", Glue::None, false}}, separator, classic) ||
        !Folded("Content-Transfer-Encoding", {{"binary", Glue::None, false}}, separator, binary))
        return;
    if (!measured.regular)
        Text("\r\n" + classic);
    else if (!m_plan.AddChoice("\r\n" + classic, "\r\n" + binary))
        Refuse(Composition::Status::TooLarge, size_limit_error(m_plan.Limit()));
    Text("\r\n\r\n");
    FileContent(attachment.path, measured);
}

// The file becomes a piece of the plan, encoded when its bytes are needed (read whole first when
// it is not a regular file, whose size is known only at its end). An unreadable one is noted and
// leaves its part empty.
void Composer::FileContent(const std::string& path, const MeasuredFile& measured)
{
    if (Failed())
        return;
    std::string error;
    switch (m_plan.AddFile(path, measured, error, measured.regular)) {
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
const MeasuredFile* Composer::MeasuredAttachment(const Attachment& attachment) const
{
    const std::less<const Attachment*> before;
    const Attachment* first = f.attachments.data();
    if (before(&attachment, first) || !before(&attachment, first + m_measured.size()))
        return nullptr;
    return &m_measured[static_cast<std::size_t>(&attachment - first)];
}

std::string Composer::TypeText(const std::string& name) { return m_types.TypeText(part_extension(name)); }

Composition compose(const MailFields& fields, MessagePlan& plan, const UnreadableSink& unreadable)
{
    return Composer(fields, plan, unreadable).Run();
}

} // namespace qelmail
