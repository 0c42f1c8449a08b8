#include "qelmail/QelSmtpMail.h"

#include "message/address.h"
#include "text/base64.h"
#include "text/byte_size.h"
#include "text/charset.h"
#include "message/dsn.h"
#include "message/header_writer.h"
#include "message/huge_pages.h"
#include "text/mail_text.h"
#include "message/media_types.h"
#include "message/message_plan.h"
#include "text/secret_memory.h"
#include "smtp/smtp_session.h"
#include "smtp/smtp_transport.h"

#include <curl/curl.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>
#include <unistd.h>

using namespace qelmail;

namespace {

const char kBoundary[] = "simple boundary";
// Of the multipart/alternative that holds a text and an HTML body; not an extension of kBoundary,
// so that no reader can take one for the other.
const char kAlternativeBoundary[] = "alternative boundary";

// Header fields the mail writes itself, which AddHeader therefore cannot add (compared without
// regard to case; every Content-* field as well).
const char* const kOwnFields[] = {"From", "To", "Cc", "Bcc", "Subject", "Date", "Message-ID", "MIME-Version",
                                  "Reply-To", "X-Mailer"};

// The X-Mailer text of the classic mail, the default.
const char kClassicMailer[] = "Skorvan (v3.02) Professional";

// "打开文件失败: " in GB2312, written whatever the terminal's encoding is.
const char kOpenFailed[] = "\xB4\xF2\xBF\xAA\xCE\xC4\xBC\xFE\xCA\xA7\xB0\xDC: ";

constexpr std::size_t kReadBlock = kBase64ReadBlock;

void report_unreadable(const std::string& path)
{
    std::fputs(kOpenFailed, stderr);
    std::fwrite(path.data(), 1, path.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// Appends `length` bytes as Base64 lines straight into the message.
void append_base64_lines(std::string& message, const unsigned char* data, std::size_t length)
{
    const std::size_t at = message.size();
    message.resize(at + base64_lines_length(length));
    base64_encode_lines(data, length, &message[at]);
}

// The classic report of a failed transfer: the result code on standard output, libcurl's text and
// the reason on standard error.
void report_transfer_failure(const SmtpOutcome& outcome, const std::string& text)
{
    if (outcome.curlCode != CURLE_OK) { // not when qelmail itself stopped the dialogue
        std::printf("res=%d\n", outcome.curlCode);
        std::fflush(stdout);
        std::fprintf(stderr, "curl_easy_perform() failed: %s\n\n",
                     curl_easy_strerror(static_cast<CURLcode>(outcome.curlCode)));
    }
    std::fprintf(stderr, "qelmail: %s\n", text.c_str());
}

// "qelmail: sent N of M bytes (P%)" rewritten in place on a terminal, then erased.
struct ProgressLine {
    int lastPercent = -1;
    void Show(long long sent, long long total)
    {
        const int percent = static_cast<int>(sent * 100 / total);
        if (percent == lastPercent)
            return;
        std::fprintf(stderr, "\rqelmail: sent %lld of %lld bytes (%d%%)", sent, total, percent);
        std::fflush(stderr);
        lastPercent = percent;
    }
    static void Clear()
    {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
};

// The sender's addr-spec as the header and the Message-ID carry it; the text itself when it is not
// one mailbox (CheckFields refuses such a mail before it is sent).
std::string sender_address(const std::string& text)
{
    Mailbox sender;
    std::string error;
    return parse_mailbox(text, sender, error) ? addr_spec(sender) : text;
}

// The From field's pieces. A name given by SetSendName is always encoded words and beats a display
// name in the address; otherwise the mailbox is written as it was parsed.
std::vector<HeaderPiece> from_pieces(const std::string& charset, const std::string& sendMail,
                                     const std::string* sendName)
{
    Mailbox sender;
    std::string error;
    const bool parsed = parse_mailbox(sendMail, sender, error);
    const std::size_t used = std::strlen("From: ");
    if (!sendName)
        return parsed ? mailbox_pieces(sender, charset, used) : std::vector<HeaderPiece>{{sendMail, Glue::None, false}};
    const std::string address = parsed ? addr_spec(sender) : sendMail;
    // A display name too long for one line becomes several short encoded words, like a subject.
    std::vector<HeaderPiece> pieces = encoded_word_pieces(charset, *sendName, used + address.size() + 3);
    pieces.push_back({"<" + address + ">", Glue::Space, false});
    return pieces;
}

// The pieces of an address field from the texts given for it, each an address list; a text that
// is none is written as it is (CheckFields refuses such a mail before it is sent).
std::vector<HeaderPiece> list_pieces(const std::vector<std::string>& texts, const std::string& charset)
{
    std::vector<HeaderPiece> pieces;
    for (const std::string& text : texts) {
        AddressList list;
        std::string error;
        std::vector<HeaderPiece> more;
        if (parse_address_list(text, list, error))
            more = address_list_pieces(list, charset);
        else
            more.push_back({text, Glue::None, false});
        if (!more.empty())
            more.front().glue = Glue::Comma;
        pieces.insert(pieces.end(), more.begin(), more.end());
    }
    return pieces;
}

// The first error among the texts of one address field, "" when every text is an address list.
std::string list_error(const char* what, const std::vector<std::string>& texts)
{
    for (const std::string& text : texts) {
        AddressList list;
        std::string error;
        if (!parse_address_list(text, list, error))
            return std::string(what) + " address " + error;
    }
    return "";
}

// Every mailbox of the texts of the fields, in order; the texts are known to parse.
std::vector<Mailbox> envelope_mailboxes(std::initializer_list<const std::vector<std::string>*> fields)
{
    std::vector<Mailbox> all;
    for (const std::vector<std::string>* texts : fields)
        for (const std::string& text : *texts) {
            AddressList list;
            std::string error;
            if (parse_address_list(text, list, error))
                for (const Mailbox& m : list_mailboxes(list))
                    all.push_back(m);
        }
    return all;
}

// The envelope carries the addr-specs alone (RFC 5321 section 4.1.2): never a display name, and
// nothing that could pass for an ESMTP parameter. A UTF-8 local part can go only to a server that
// announces SMTPUTF8 (RFC 6531): the first one is named in the job.
void fill_envelope(SmtpJob& job, const std::string& sendMail, const std::vector<Mailbox>& recipients)
{
    Mailbox sender;
    std::string error;
    if (parse_mailbox(sendMail, sender, error))
        job.sender = envelope_address(sender);
    for (const Mailbox& m : recipients)
        job.recipients.push_back(envelope_address(m));
    if (needs_smtputf8(sender))
        job.smtpUtf8Address = addr_spec(sender);
    for (std::size_t i = 0; i < recipients.size() && job.smtpUtf8Address.empty(); ++i)
        if (needs_smtputf8(recipients[i]))
            job.smtpUtf8Address = addr_spec(recipients[i]);
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

bool is_own_field(const std::string& name)
{
    for (const char* own : kOwnFields)
        if (same_ignoring_case(name, own))
            return true;
    return name.size() >= 8 && same_ignoring_case(name.substr(0, 8), "Content-");
}

// An unstructured value (RFC 5322 section 3.2.5) as header pieces: words joined by single spaces,
// so that the header writer can fold at any of them; 8-bit text as encoded words in `charset`.
std::vector<HeaderPiece> text_pieces(const std::string& charset, const std::string& name, const std::string& value)
{
    if (has_8bit_byte(value))
        return encoded_word_pieces(charset, value, name.size() + 2);
    std::vector<HeaderPiece> pieces;
    std::size_t at = 0;
    for (;;) {
        const std::size_t space = value.find(' ', at);
        pieces.push_back({value.substr(at, space - at), pieces.empty() ? Glue::None : Glue::Space, false});
        if (space == std::string::npos)
            return pieces;
        at = space + 1;
    }
}

// "" when `name: value` can be written as a header line, else why not.
std::string header_error(const std::string& what, const std::string& name, const std::string& value)
{
    if (has_control_byte(value))
        return what + " " + quote_for_error(value) + " contains a control character";
    if (has_8bit_byte(value))
        return "";
    // A word the header writer cannot fold must fit on a line of its own.
    std::size_t at = 0, room = kMaxLineOctets - name.size() - 2;
    for (;;) {
        const std::size_t space = value.find(' ', at);
        const std::size_t word = (space == std::string::npos ? value.size() : space) - at;
        if (word > room)
            return what + " " + quote_for_error(value.substr(at, 40)) + "... has a word longer than a header line";
        if (space == std::string::npos)
            return "";
        at = space + 1;
        room = kMaxLineOctets - 1;
    }
}

// The charset parameter of a text attachment: none for 7-bit bytes (they read the same in any
// charset a reader assumes), utf-8 for valid UTF-8, else the mail's own charset.
std::string text_charset(const std::string& content, const std::string& mailCharset)
{
    if (!has_8bit_byte(content))
        return "";
    return is_valid_utf8(content) ? "utf-8" : mailCharset;
}

// A check run by a member function that must not throw: when memory runs out there is nothing to
// say it with, so the error is empty and the check fails.
template <class Check>
bool checked(std::string& error, Check&& check) noexcept
{
    try {
        return check();
    } catch (...) {
        error.clear();
        return false;
    }
}

// A step that may allocate, run by a member function that must not throw: memory running out marks
// the object (the next send reports it) instead of leaving the class as an exception.
template <class Step>
void guarded(bool& outOfMemory, Step&& step) noexcept
{
    try {
        step();
    } catch (...) {
        outOfMemory = true;
    }
}

// The part of the path after the last '/' (or, with none, the last '\\'); `name` keeps what it
// had when the path has neither.
void file_name_of(const std::string& path, std::string& name)
{
    std::size_t at = path.rfind('/');
    if (at == std::string::npos)
        at = path.rfind('\\');
    if (at != std::string::npos)
        name = path.substr(at + 1);
}

// The part after the last '.'; `extension` keeps what it had when there is none.
void extension_of(const std::string& path, std::string& extension)
{
    const std::size_t at = path.rfind('.');
    if (at != std::string::npos)
        extension = path.substr(at + 1);
}

// Composition names and types each attachment from its own path alone (a name given with bytes
// from memory is read the same way): the name is the last component, the whole path when it has no
// separator; the extension follows the last '.' of that name, none without one.
std::string part_name(const std::string& path)
{
    std::string name = path;
    file_name_of(path, name);
    return name;
}

std::string part_extension(const std::string& name)
{
    std::string extension;
    extension_of(name, extension);
    return extension;
}

// After the Base64 lines of an attachment: the last slice, possibly empty, always gives a line, so
// content that ends on a whole slice (or is empty) is followed by an empty line.
void end_content(std::string& message, std::size_t length)
{
    if (base64_closing_line_end(length))
        message += "\r\n";
}

} // namespace

namespace qelmail {

// What a mail object keeps between calls: the connection, and the pieces of the message being sent.
struct Delivery {
    SmtpSession session;
    MessagePlan plan;
    MessageSource* source = nullptr; // what the SendMail in progress sends
};

DeliverySlot& DeliverySlot::operator=(const DeliverySlot& other) noexcept
{
    if (this != &other)
        Reset();
    return *this;
}

DeliverySlot::DeliverySlot(DeliverySlot&& other) noexcept : m_delivery(other.m_delivery) { other.m_delivery = nullptr; }

DeliverySlot& DeliverySlot::operator=(DeliverySlot&& other) noexcept
{
    if (this != &other) {
        Reset();
        m_delivery = other.m_delivery;
        other.m_delivery = nullptr;
    }
    return *this;
}

DeliverySlot::~DeliverySlot() { Reset(); }

Delivery& DeliverySlot::Get()
{
    if (!m_delivery)
        m_delivery = new Delivery;
    return *m_delivery;
}

// The session's destructor says QUIT; nothing of it throws (a failed QUIT is only not answered).
void DeliverySlot::Reset() noexcept
{
    delete m_delivery;
    m_delivery = nullptr;
}

} // namespace qelmail

CQelSmtpMail::CQelSmtpMail(const std::string& charset) noexcept
{
    guarded(m_outOfMemory, [&] {
        m_charset = charset;
        m_mailer = kClassicMailer;
    });
}

CQelSmtpMail::~CQelSmtpMail()
{
    m_delivery.Reset(); // QUIT first, then the secrets go
    wipe_secret(m_password);
    wipe_secret(m_oauth2Token);
}

CQelSmtpMail::CQelSmtpMail(const CQelSmtpMail& other) = default;
CQelSmtpMail& CQelSmtpMail::operator=(const CQelSmtpMail& other) = default;
CQelSmtpMail::CQelSmtpMail(CQelSmtpMail&& other) noexcept = default;
CQelSmtpMail& CQelSmtpMail::operator=(CQelSmtpMail&& other) noexcept = default;

void CQelSmtpMail::CloseConnection() noexcept { m_delivery.Reset(); }

void CQelSmtpMail::SetSmtpServer(const std::string& userName, const std::string& password,
                                 const std::string& smtpServer, const std::string& port) noexcept
{
    guarded(m_outOfMemory, [&] {
        m_userName = userName;
        wipe_secret(m_password);
        m_password = password;
        m_smtpServer = smtpServer;
        m_port = port;
    });
}

void CQelSmtpMail::SetSendName(const std::string& name) noexcept
{
    guarded(m_outOfMemory, [&] {
        m_sendName = EncodedWord(name);
        m_sendNameText = name;
    });
}
void CQelSmtpMail::SetSendMail(const std::string& address) noexcept
{
    guarded(m_outOfMemory, [&] { m_sendMail = address; });
}
void CQelSmtpMail::AddRecvMail(const std::string& address) noexcept
{
    guarded(m_outOfMemory, [&] { m_recvMails.push_back(address); });
}
void CQelSmtpMail::AddCcMail(const std::string& address) noexcept
{
    guarded(m_outOfMemory, [&] { m_ccMails.push_back(address); });
}
void CQelSmtpMail::AddBccMail(const std::string& address) noexcept
{
    guarded(m_outOfMemory, [&] { m_bccMails.push_back(address); });
}
void CQelSmtpMail::ClearRecipients() noexcept
{
    m_recvMails.clear();
    m_ccMails.clear();
    m_bccMails.clear();
}
void CQelSmtpMail::SetBodyContent(const std::string& body) noexcept
{
    guarded(m_outOfMemory, [&] {
        m_bodyContent = body;
        m_hasBody = true;
    });
}
void CQelSmtpMail::SetTextContent(const std::string& text) noexcept
{
    guarded(m_outOfMemory, [&] {
        m_textContent = text;
        m_hasText = true;
    });
}
void CQelSmtpMail::SetReplyTo(const std::string& address) noexcept
{
    guarded(m_outOfMemory, [&] { m_replyTo = address; });
}
void CQelSmtpMail::AddHeader(const std::string& name, const std::string& value) noexcept
{
    guarded(m_outOfMemory, [&] { m_headers.emplace_back(name, value); });
}
void CQelSmtpMail::SetMailer(const std::string& text) noexcept
{
    guarded(m_outOfMemory, [&] { m_mailer = text; });
}
void CQelSmtpMail::AddAttachment(const std::string& path) noexcept
{
    guarded(m_outOfMemory, [&] { m_attachments.push_back({path, std::string(), false}); });
}
void CQelSmtpMail::AddAttachmentData(const std::string& name, const std::string& content) noexcept
{
    guarded(m_outOfMemory, [&] { m_attachments.push_back({name, content, true}); });
}
void CQelSmtpMail::SetMediaTypesFile(const std::string& path) noexcept
{
    guarded(m_outOfMemory, [&] { m_mediaTypesFile = path; });
}
void CQelSmtpMail::SetStandardHeaders(bool on) noexcept { m_standardHeaders = on; }
void CQelSmtpMail::SetDate(const std::string& value) noexcept
{
    guarded(m_outOfMemory, [&] { m_date = value; });
}
void CQelSmtpMail::SetMessageId(const std::string& value) noexcept
{
    guarded(m_outOfMemory, [&] { m_messageId = value; });
}
void CQelSmtpMail::SetMaxMessageSize(std::uint64_t bytes) noexcept { m_maxMessageSize = bytes; }
void CQelSmtpMail::SetTlsMode(TlsMode mode) noexcept { m_tlsMode = mode; }
void CQelSmtpMail::SetCaFile(const std::string& path) noexcept
{
    guarded(m_outOfMemory, [&] { m_caFile = path; });
}
void CQelSmtpMail::SetTrace(bool on) noexcept { m_trace = on; }
void CQelSmtpMail::SetTimeout(long seconds) noexcept { m_timeout = seconds; }
void CQelSmtpMail::SetOAuth2Token(const std::string& token) noexcept
{
    guarded(m_outOfMemory, [&] {
        wipe_secret(m_oauth2Token);
        m_oauth2Token = token;
    });
}
void CQelSmtpMail::SetProgress(bool on) noexcept { m_progress = on; }
void CQelSmtpMail::SetDiagnostics(bool on) noexcept { m_diagnostics = on; }
void CQelSmtpMail::SetAllowPartialDelivery(bool on) noexcept { m_allowPartial = on; }
void CQelSmtpMail::SetDeliveryStatusNotification(const std::string& notify, const std::string& ret,
                                                 const std::string& envid) noexcept
{
    guarded(m_outOfMemory, [&] {
        m_dsnNotify = notify;
        m_dsnReturn = ret;
        m_envelopeId = envid;
    });
}

void CQelSmtpMail::SetSubject(const std::string& subject) noexcept
{
    guarded(m_outOfMemory, [&] {
        // One encoded word when the line fits in 998 octets, else several short ones (RFC 2047).
        m_subject = header_field("Subject", encoded_word_pieces(m_charset, subject, std::strlen("Subject: ")));
        m_subjectText = subject;
        m_hasSubject = true;
    });
}

std::string CQelSmtpMail::EncodedWord(const std::string& text) const
{
    return encoded_word(m_charset, text);
}

bool CQelSmtpMail::CheckFields(std::string& error) const noexcept
{
    return checked(error, [&] { return CheckEveryField(error); });
}

bool CQelSmtpMail::CheckEveryField(std::string& error) const
{
    error.clear();
    if (!is_mime_token(m_charset)) {
        error = "charset label " + quote_for_error(m_charset) + " is not a MIME token";
        return false;
    }
    Mailbox sender;
    if (!m_sendMail.empty() && !parse_mailbox(m_sendMail, sender, error))
        error = "sender address " + error;
    const struct {
        const char* what;
        const std::vector<std::string>& list;
    } lists[] = {{"recipient", m_recvMails}, {"Cc recipient", m_ccMails}, {"Bcc recipient", m_bccMails}};
    for (const auto& l : lists)
        if (error.empty())
            error = list_error(l.what, l.list);
    if (error.empty() && !m_replyTo.empty())
        error = list_error("Reply-To", {m_replyTo});
    if (error.empty())
        error = HeaderFieldsError();
    if (error.empty() && !m_smtpServer.empty())
        error = host_error(m_smtpServer);
    if (error.empty() && !m_port.empty())
        error = port_error(m_port);
    if (error.empty() && !m_date.empty())
        error = date_error(m_date);
    if (error.empty() && !m_messageId.empty())
        error = message_id_error(m_messageId);
    if (error.empty())
        error = dsn_error(m_dsnNotify, m_dsnReturn, m_envelopeId);
    return error.empty();
}

// What composition itself refuses: anything that would end a header line early or add one (a
// control byte in an address, an unsafe charset label, added header line, Date or Message-ID).
// The other rules of CheckFields (address forms, host, port) are the sender's business.
std::string CQelSmtpMail::InjectionError() const
{
    if (!is_mime_token(m_charset))
        return "charset label " + quote_for_error(m_charset) + " is not a MIME token";
    const struct {
        const char* what;
        const std::vector<std::string>& list;
    } lists[] = {{"recipient", m_recvMails}, {"Cc recipient", m_ccMails}, {"Bcc recipient", m_bccMails}};
    // The same rule as the address parser's: a tab, or CR LF that folds, never ends a line.
    if (has_unsafe_control(m_sendMail))
        return "sender address " + quote_for_error(m_sendMail) + " contains a control character";
    if (has_unsafe_control(m_replyTo))
        return "Reply-To address " + quote_for_error(m_replyTo) + " contains a control character";
    for (const auto& l : lists)
        for (const std::string& address : l.list)
            if (has_unsafe_control(address))
                return std::string(l.what) + " address " + quote_for_error(address) + " contains a control character";
    std::string error = HeaderFieldsError();
    if (error.empty() && !m_date.empty())
        error = date_error(m_date);
    if (error.empty() && !m_messageId.empty())
        error = message_id_error(m_messageId);
    return error;
}

std::string CQelSmtpMail::HeaderFieldsError() const
{
    for (const auto& header : m_headers) {
        const std::string& name = header.first;
        if (!is_field_name(name))
            return "header name " + quote_for_error(name) + " is not an RFC 5322 field name";
        if (is_own_field(name))
            return "header " + quote_for_error(name) + " is one the mail writes itself and cannot be added";
        const std::string error = header_error("header " + name + " value", name, header.second);
        if (!error.empty())
            return error;
    }
    return header_error("X-Mailer text", "X-Mailer", m_mailer);
}

bool CQelSmtpMail::CheckCharset(std::string& error) const noexcept
{
    return checked(error, [&] { return CheckEveryCharset(error); });
}

bool CQelSmtpMail::CheckEveryCharset(std::string& error) const
{
    error.clear();
    std::vector<std::pair<std::string, const std::string*>> fields;
    if (m_hasSubject)
        fields.emplace_back("subject", &m_subjectText);
    fields.emplace_back("display name", &m_sendNameText);
    fields.emplace_back("HTML body", &m_bodyContent);
    fields.emplace_back("text body", &m_textContent);
    std::vector<std::string> names;
    names.reserve(m_attachments.size());
    for (const Attachment& a : m_attachments)
        names.push_back(part_name(a.path));
    for (const std::string& name : names)
        fields.emplace_back("attachment name " + quote_for_error(name), &name);
    for (const auto& header : m_headers)
        fields.emplace_back("header " + header.first, &header.second);
    fields.emplace_back("X-Mailer text", &m_mailer);
    for (const auto& field : fields) {
        if (check_charset(m_charset, *field.second) == CharsetCheck::Invalid) {
            error = field.first + " is not valid in charset " + quote_for_error(m_charset);
            return false;
        }
    }
    return true;
}

void CQelSmtpMail::AppendAddressList(const char* field, const std::vector<std::string>& addresses)
{
    // Addresses joined by "," alone, as the classic header has them; folded only where a line
    // would be too long.
    m_message += "\r\n";
    m_message += header_field(field, list_pieces(addresses, m_charset));
}

// The HTML part keeps its classic two line ends after the body; a text part ends where its text
// does (the delimiter's own CR LF ends the last line), so that the reader gets the text exactly.
void CQelSmtpMail::AppendBody(const std::string& content, const char* innerBoundary, bool exact)
{
    const std::string body = to_crlf(content);
    if (is_7bit_text(body, kBoundary) && (!innerBoundary || is_7bit_text(body, innerBoundary))) {
        m_message += "\r\nContent-Transfer-Encoding: 7BIT\r\n\r\n";
        m_message += body;
        if (!exact)
            m_message += "\r\n\r\n";
    } else {
        // 8-bit bytes, NUL, overlong lines or a line that could be taken for a delimiter: the
        // bytes travel as Base64 and reach the reader unchanged.
        m_message += "\r\nContent-Transfer-Encoding: base64\r\n\r\n";
        append_base64_lines(m_message, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    }
}

// Refuses before anything is read or allocated when the parts already known (the bodies,
// attachments in memory and those that are regular files) pass the size limit.
bool CQelSmtpMail::CheckSizeUpfront()
{
    std::uint64_t least = m_bodyContent.size() + m_textContent.size();
    for (const Attachment& a : m_attachments) {
        struct stat st;
        std::uint64_t size = 0;
        if (a.inMemory)
            size = a.data.size();
        else if (::stat(a.path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            size = static_cast<std::uint64_t>(st.st_size);
        least += base64_lines_length(size) + 2;
        if (least > m_maxMessageSize)
            return RefuseComposition(SendStatus::TooLarge, "attachment " + quote_for_error(a.path) + " (" +
                                                               byte_size_text(size) +
                                                               ") makes the message larger than the size limit of " +
                                                               byte_size_text(m_maxMessageSize) + ", so it is not sent");
    }
    if (least > m_maxMessageSize)
        return RefuseComposition(SendStatus::TooLarge, "the message is larger than the size limit of " +
                                                           byte_size_text(m_maxMessageSize) + ", so it is not sent");
    return true;
}

// The buffer for the whole message, of the size the plan measured. The previous message's buffer
// is kept when it is large enough and at most twice the size needed: a fresh buffer costs a page
// fault and a zeroed page for every page written. Otherwise it is released before the new one is
// allocated.
void CQelSmtpMail::ReserveMessage(std::size_t expected)
{
    if (m_message.capacity() >= expected && m_message.capacity() / 2 <= expected) {
        m_message.clear();
    } else {
        std::string().swap(m_message);
        m_message.reserve(expected);
        advise_huge_pages(&m_message[0], m_message.capacity());
    }
}

void CQelSmtpMail::AppendHeaderSection()
{
    m_message += header_field("From", from_pieces(m_charset, m_sendMail, m_sendName.empty() ? nullptr : &m_sendNameText));
    m_message += "\r\n";
    if (m_replyTo.empty())
        m_message += header_field("Reply-To", {{sender_address(m_sendMail), Glue::None, false}});
    else
        m_message += header_field("Reply-To", list_pieces({m_replyTo}, m_charset));
    AppendAddressList("To", m_recvMails);
    if (!m_ccMails.empty())
        AppendAddressList("Cc", m_ccMails);
    if (m_hasSubject) {
        m_message += "\r\n";
        m_message += m_subject;
    }
    AppendStandardHeaders();
    AppendExtraHeaders();
    m_message += "\r\nMime-Version: 1.0";
    m_message += "\r\nContent-Type: multipart/mixed;boundary=\"";
    m_message += kBoundary;
    m_message += "\"\r\n\r\n";
}

void CQelSmtpMail::AppendExtraHeaders()
{
    if (!m_mailer.empty()) {
        m_message += "\r\n";
        m_message += header_field("X-Mailer", text_pieces(m_charset, "X-Mailer", m_mailer));
    }
    for (const auto& header : m_headers) {
        m_message += "\r\n";
        m_message += header_field(header.first, text_pieces(m_charset, header.first, header.second));
    }
}

// The preamble and the first part of the multipart/mixed body: the HTML body, the text body, or
// both in one multipart/alternative (RFC 2046 section 5.1.4: the plainest form first).
void CQelSmtpMail::AppendTextPart()
{
    m_message += "\r\nThis is a multi-part message in MIME format.";
    m_message += "\r\n--";
    m_message += kBoundary;
    if (!m_hasText) {
        AppendBodyPart("html", m_bodyContent, nullptr);
        return;
    }
    if (!m_hasBody) {
        AppendBodyPart("plain", m_textContent, nullptr);
        return;
    }
    const std::string boundary = std::string("\"") + kAlternativeBoundary + '"';
    m_message += "\r\n";
    m_message += header_field("Content-Type", {{"multipart/alternative;boundary=" + boundary, Glue::None, false}});
    m_message += "\r\n";
    for (const auto* part : {&m_textContent, &m_bodyContent}) {
        m_message += "\r\n--";
        m_message += kAlternativeBoundary;
        AppendBodyPart(part == &m_textContent ? "plain" : "html", *part, kAlternativeBoundary);
    }
    m_message += "\r\n--";
    m_message += kAlternativeBoundary;
    m_message += "--";
}

void CQelSmtpMail::AppendBodyPart(const char* subtype, const std::string& content, const char* innerBoundary)
{
    m_message += "\r\n";
    m_message += header_field("Content-Type",
                              {{std::string("text/") + subtype + ";charset=\"" + m_charset + '"', Glue::None, false}});
    AppendBody(content, innerBoundary, std::strcmp(subtype, "plain") == 0);
}

// The caller's string is moved in: nothing here allocates.
void CQelSmtpMail::SetRawMessage(std::string message) noexcept
{
    m_message = std::move(message);
    m_rawMessage = !m_message.empty();
    m_attachmentFailed = false;
    m_composeStatus = SendStatus::Ok;
    m_composeError.clear();
    m_composeOutOfMemory = false;
    m_failedAttachment.clear();
}

void CQelSmtpMail::StartComposing() noexcept
{
    m_rawMessage = false;
    m_attachmentFailed = false;
    m_composeStatus = SendStatus::Ok;
    m_composeOutOfMemory = false;
    m_composeError.clear();
    m_failedAttachment.clear();
}

// The plan (see MessagePlan) materialised: the same pieces SendMail streams, here in one buffer of
// the exact size.
void CQelSmtpMail::CreatMessage() noexcept
{
    StartComposing();
    try {
        BuildPlan();
        MessagePlan& plan = m_delivery.Get().plan;
        if (!CompositionFailed()) {
            ReserveMessage(static_cast<std::size_t>(plan.Size()));
            std::string path, error;
            if (!plan.AppendTo(m_message, path, error))
                NoteUnreadable(path);
        }
        plan.Clear();
    } catch (...) {
        if (Delivery* d = m_delivery.Find())
            d->plan.Clear();
        std::string().swap(m_message); // never half a message
        m_composeOutOfMemory = true;
        m_sendStatus = SendStatus::InternalError;
        m_failureKind = FailureKind::Local;
        guarded(m_outOfMemory, [&] { m_errorText = "memory ran out while the message was being composed, so it is not sent"; });
    }
}

// Composes the message into the plan: the text in memory, each attachment file opened and measured.
// Composition makes the safety check itself: no public path composes an injected message. The
// text is composed in m_message, which meanwhile lends its old contents (what GetMessage shows) to
// a holder and gets them back at the end; a refused composition leaves it empty.
void CQelSmtpMail::BuildPlan()
{
    MessagePlan& plan = m_delivery.Get().plan;
    plan.Clear();
    std::string shown;
    shown.swap(m_message);
    try {
        ComposeIntoPlan();
    } catch (...) {
        plan.Clear();
        throw;
    }
    if (CompositionFailed()) {
        plan.Clear();
        std::string().swap(m_message);
        return;
    }
    m_message.swap(shown);
}

void CQelSmtpMail::ComposeIntoPlan()
{
    MessagePlan& plan = m_delivery.Get().plan;
    std::string error;
    if (!(error = InjectionError()).empty()) {
        RefuseComposition(SendStatus::BadField, error);
        return;
    }
    if (!CheckSizeUpfront())
        return;
    AppendHeaderSection();
    if (CompositionFailed())
        return;
    AppendTextPart();
    for (const Attachment& attachment : m_attachments)
        if (!AppendAttachment(attachment))
            return;
    m_message += "\r\n--";
    m_message += kBoundary;
    m_message += "--\r\n";
    plan.AddText(m_message);
    m_message.clear();
    if (plan.Size() > m_maxMessageSize)
        RefuseComposition(SendStatus::TooLarge, "the message is larger than the size limit of " +
                                                    byte_size_text(m_maxMessageSize) + ", so it is not sent");
}

// Leaves no message behind: what the class hands out is whole and checked, or empty.
bool CQelSmtpMail::RefuseComposition(SendStatus status, const std::string& text)
{
    std::string().swap(m_message);
    m_composeStatus = status;
    m_composeError = text;
    m_sendStatus = status;
    m_failureKind = FailureKind::Local;
    m_errorText = text;
    return false;
}

// Date and Message-ID: the caller's values as given; with the standard headers on, generated ones
// for those not given.
void CQelSmtpMail::AppendStandardHeaders()
{
    std::string date = m_date;
    std::string id = m_messageId;
    if (m_standardHeaders && date.empty())
        date = rfc5322_date_now();
    if (m_standardHeaders && id.empty()) {
        id = new_message_id(sender_address(m_sendMail));
        if (id.empty()) {
            // No random source: an ID that is not unique would be worse than no mail.
            RefuseComposition(SendStatus::ComposeFailed, "no random source for the Message-ID, so the mail is not sent");
            return;
        }
    }
    if (!date.empty()) {
        m_message += "\r\n";
        m_message += header_field("Date", {{date, Glue::None, false}});
    }
    if (!id.empty()) {
        m_message += "\r\n";
        m_message += header_field("Message-ID", {{id, Glue::None, false}});
    }
}

// Each part is named and typed from its own path alone (see part_name). A text part needs its
// bytes seen before its header is written, for the charset parameter; other files are encoded as
// they are read.
// False when the attachment would take the message past the size limit.
bool CQelSmtpMail::AppendAttachment(const Attachment& attachment)
{
    const std::string name = part_name(attachment.path);
    m_contentType = media_type_text(part_extension(name), m_mediaTypesFile);
    m_fileName = EncodedWord(name);
    const bool text = m_contentType.compare(0, 5, "text/") == 0;
    if (!attachment.inMemory && !text) {
        AppendPartHeader("");
        return AppendAttachmentContent(attachment.path);
    }
    std::string read;
    if (!attachment.inMemory && !ReadAttachment(attachment.path, read)) {
        if (CompositionFailed())
            return false;
        AppendPartHeader("");
        return true;
    }
    const std::string& content = attachment.inMemory ? attachment.data : read;
    AppendPartHeader(text ? text_charset(content, m_charset) : "");
    append_base64_lines(m_message, reinterpret_cast<const unsigned char*>(content.data()), content.size());
    end_content(m_message, content.size());
    return true;
}

// The delimiter and header lines of an attachment part, for files and bytes from memory alike:
// the type and encoded name composition chose, and a charset parameter when one is given.
void CQelSmtpMail::AppendPartHeader(const std::string& charset)
{
    m_message += "\r\n--";
    m_message += kBoundary;
    m_message += "\r\nContent-Type: ";
    m_message += m_contentType;
    if (!charset.empty()) {
        m_message += "charset=\"";
        m_message += charset;
        m_message += "\";";
    }
    m_message += "\tname=\"";
    m_message += m_fileName;
    m_message += "\"\r\nContent-Disposition:attachment;filename=\"";
    m_message += m_fileName;
    m_message += "\"\r\nContent-Transfer-Encoding:base64\r\n\r\n";
}

bool CQelSmtpMail::ReadAttachment(const std::string& path, std::string& content)
{
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        NoteUnreadable(path);
        return false;
    }
    std::unique_ptr<char[]> block(new char[kReadBlock]);
    std::size_t got;
    while ((got = std::fread(block.get(), 1, kReadBlock, file.get())) > 0) {
        // Counted as it is read: a stream or a growing file has no size to check beforehand.
        if (m_delivery.Get().plan.Size() + m_message.size() + base64_lines_length(content.size() + got) >
            m_maxMessageSize)
            return RefuseComposition(SendStatus::TooLarge, "attachment " + quote_for_error(path) +
                                                               " makes the message larger than the size limit of " +
                                                               byte_size_text(m_maxMessageSize) + ", so it is not sent");
        content.append(block.get(), got);
    }
    if (std::ferror(file.get())) {
        NoteUnreadable(path);
        return false;
    }
    return true;
}

// False when the attachment would take the message past the size limit; an unreadable one is
// noted and leaves its part empty. The text so far becomes a piece of the plan, the file the next
// (read whole first when it is not a regular file, whose size is known only at its end).
bool CQelSmtpMail::AppendAttachmentContent(const std::string& path)
{
    MessagePlan& plan = m_delivery.Get().plan;
    plan.AddText(m_message);
    m_message.clear();
    const std::uint64_t used = plan.Size();
    const std::uint64_t room = used < m_maxMessageSize ? m_maxMessageSize - used : 0;
    std::string error;
    switch (plan.AddFile(path, room, error)) {
    case MessagePlan::Added::Yes:
        return true;
    case MessagePlan::Added::Unreadable:
        NoteUnreadable(path);
        return true;
    case MessagePlan::Added::TooLarge:
        break;
    }
    return RefuseComposition(SendStatus::TooLarge, "attachment " + quote_for_error(path) +
                                                       " makes the message larger than the size limit of " +
                                                       byte_size_text(m_maxMessageSize) + ", so it is not sent");
}

void CQelSmtpMail::NoteUnreadable(const std::string& path)
{
    if (m_diagnostics)
        report_unreadable(path);
    if (!m_attachmentFailed)
        m_failedAttachment = path;
    m_attachmentFailed = true;
}

void CQelSmtpMail::GetFileName(const std::string& path, std::string& name) noexcept
{
    guarded(m_outOfMemory, [&] { file_name_of(path, name); });
}

void CQelSmtpMail::GetFileType(const std::string& path, std::string& extension) noexcept
{
    guarded(m_outOfMemory, [&] { extension_of(path, extension); });
}

int CQelSmtpMail::GetFileType(const std::string& extension) noexcept { return media_type_code(extension); }

void CQelSmtpMail::SetContentType(const std::string& extension) noexcept
{
    guarded(m_outOfMemory, [&] { m_contentType = media_type_text(extension, m_mediaTypesFile); });
}

void CQelSmtpMail::SetFileName(const std::string& name) noexcept
{
    guarded(m_outOfMemory, [&] { m_fileName = EncodedWord(name); });
}

std::size_t CQelSmtpMail::payload_source(char* buffer, std::size_t size, std::size_t count, void* stream) noexcept
{
    return upload_read(buffer, size, count, stream);
}

std::vector<CQelSmtpMail::RefusedRecipient> CQelSmtpMail::GetRefusedRecipients() const noexcept
{
    try {
        return m_refused;
    } catch (...) {
        return {};
    }
}

bool CQelSmtpMail::SendMail() noexcept
{
    try {
        if (m_rawMessage) {
            StringSource source(m_message);
            m_delivery.Get().source = &source;
            const bool ok = Submit(true);
            m_delivery.Get().source = nullptr;
            return ok;
        }
    } catch (...) {
        if (Delivery* d = m_delivery.Find())
            d->source = nullptr;
        return FailInternal();
    }
    StartComposing();
    try {
        BuildPlan();
    } catch (...) {
        std::string().swap(m_message);
        m_composeOutOfMemory = true; // CheckSendable says so
    }
    bool ok = false;
    try {
        PlanSource source(m_delivery.Get().plan);
        m_delivery.Get().source = &source;
        ok = Submit(true);
    } catch (...) {
        ok = FailInternal();
    }
    if (Delivery* d = m_delivery.Find()) { // nothing of this throws
        d->source = nullptr;
        d->plan.Clear();
    }
    return ok;
}

bool CQelSmtpMail::CheckAccount() noexcept
{
    try {
        return Submit(false);
    } catch (...) {
        return FailInternal();
    }
}

bool CQelSmtpMail::FailInternal() noexcept
{
    m_sendStatus = SendStatus::InternalError;
    m_failureKind = FailureKind::Local;
    static const char kText[] = "memory ran out while the mail was being sent";
    try {
        m_errorText = kText;
    } catch (...) {
        m_errorText.clear();
    }
    if (m_diagnostics)
        std::fprintf(stderr, "qelmail: %s\n", kText);
    return false;
}

// Asks the token source for a token (a fresh one after a refusal); false with the failure it gave.
bool CQelSmtpMail::TakeSourceToken(bool refused)
{
    std::string token = m_oauth2Token, reason;
    SecretWiper wiper(token);
    FailureKind kind = FailureKind::Local;
    try {
        kind = m_tokenSource(refused, token, reason);
    } catch (...) {
        kind = FailureKind::Local;
        reason = "the OAuth2 token source failed";
    }
    if (kind == FailureKind::None && token.empty()) {
        kind = FailureKind::Local;
        reason = "the OAuth2 token source gave no token";
    }
    if (kind == FailureKind::None && !(reason = secret_problem(token)).empty()) {
        kind = FailureKind::Local;
        reason = "the OAuth2 token " + reason;
    }
    if (kind != FailureKind::None) {
        Fail(SendStatus::TransferFailed, reason.empty() ? "no OAuth2 token" : reason);
        m_failureKind = kind;
        return false;
    }
    if (token != m_oauth2Token) {
        wipe_secret(m_oauth2Token);
        m_oauth2Token = token;
    }
    return true;
}

bool CQelSmtpMail::Fail(SendStatus status, const std::string& text)
{
    m_sendStatus = status;
    m_failureKind = FailureKind::Local;
    m_errorText = text;
    if (m_diagnostics)
        std::fprintf(stderr, "qelmail: %s\n", text.c_str());
    return false;
}

// Everything that is refused before a connection is made, in the order it is checked.
bool CQelSmtpMail::CheckSendable(bool sendMessage)
{
    std::string error;
    if (m_outOfMemory)
        return Fail(SendStatus::InternalError, "memory ran out while the mail was being filled, so it is not sent");
    if (sendMessage && m_composeOutOfMemory)
        return Fail(SendStatus::InternalError, "memory ran out while the message was being composed, so it is not sent");
    if (!CheckEveryField(error))
        return Fail(SendStatus::BadField, error);
    if (sendMessage && m_attachmentFailed)
        return Fail(SendStatus::BadAttachment,
                    "attachment " + quote_for_error(m_failedAttachment) + " could not be read, so the mail is not sent");
    if (sendMessage && m_composeStatus != SendStatus::Ok)
        return Fail(m_composeStatus, m_composeError);
    if (sendMessage && m_rawMessage && m_message.size() > m_maxMessageSize)
        return Fail(SendStatus::TooLarge, "the message is larger than the size limit of " +
                                              byte_size_text(m_maxMessageSize) + ", so it is not sent");
    for (const std::string* secret : {&m_password, &m_oauth2Token})
        if (!(error = secret_problem(*secret)).empty())
            return Fail(SendStatus::BadField,
                        std::string(secret == &m_password ? "the password " : "the OAuth2 token ") + error);
    if (m_smtpServer.empty())
        return Fail(SendStatus::Incomplete, "no SMTP server host is set");
    if (sendMessage && m_sendMail.empty())
        return Fail(SendStatus::Incomplete, "the mail has no sender address");
    if (sendMessage && envelope_mailboxes({&m_recvMails, &m_ccMails, &m_bccMails}).empty())
        return Fail(SendStatus::Incomplete, "the mail has no recipients");
    if (m_tlsMode == TlsMode::None && !m_userName.empty())
        return Fail(SendStatus::InsecureLogin, insecure_login_error(m_userName));
    return true;
}

SmtpJob CQelSmtpMail::Job() const
{
    SmtpJob job;
    job.account.host = m_smtpServer;
    job.account.port = m_port;
    job.account.tls = m_tlsMode == TlsMode::Implicit ? TlsChoice::Implicit
              : m_tlsMode == TlsMode::StartTls ? TlsChoice::StartTls
              : m_tlsMode == TlsMode::None     ? TlsChoice::None
                                               : automatic_tls(m_port);
    job.account.caFile = m_caFile;
    job.account.userName = m_userName;
    job.account.password = m_password;
    job.account.oauth2Token = m_oauth2Token;
    job.allowPartial = m_allowPartial;
    job.dsn = dsn_request(m_dsnNotify, m_dsnReturn, m_envelopeId);
    job.account.timeout = m_timeout;
    if (m_trace)
        job.trace = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    return job;
}

// Sends the delivery's source (or, for a check, only connects and logs in) and keeps what came of it.
bool CQelSmtpMail::Submit(bool sendMessage)
{
    m_curlCode = 0;
    m_smtpCode = 0;
    m_refused.clear();
    m_errorText.clear();
    m_failureKind = FailureKind::None;
    m_sendStatus = SendStatus::Ok;
    m_tokenRefused = false;
    if (!CheckSendable(sendMessage))
        return false;
    if (m_tokenSource && !m_userName.empty() && !TakeSourceToken(false))
        return false;

    SmtpJob job = Job();
    SecretWiper password(job.account.password), token(job.account.oauth2Token);
    MessageSource* message = sendMessage ? m_delivery.Get().source : nullptr;
    if (sendMessage)
        fill_envelope(job, m_sendMail, envelope_mailboxes({&m_recvMails, &m_ccMails, &m_bccMails}));
    job.message = message;
    ProgressLine progress;
    if (message && m_progress && message->Size() > (1u << 20) && isatty(STDERR_FILENO)) {
        job.progress = [&progress](long long sent, long long total) { progress.Show(sent, total); };
        job.progressDone = [] { ProgressLine::Clear(); };
    }
    SmtpOutcome outcome = smtp_submit(m_delivery.Get().session, job);
    // A token that looked good but was refused (it was revoked, or expired early): one fresh token
    // from the source and one more login. Nothing of the message has been read yet.
    m_tokenRefused = outcome.kind == FailureKind::LoginRefused && !job.account.oauth2Token.empty();
    if (m_tokenRefused && m_tokenSource) {
        if (!TakeSourceToken(true))
            return false;
        wipe_secret(job.account.oauth2Token);
        job.account.oauth2Token = m_oauth2Token;
        outcome = smtp_submit(m_delivery.Get().session, job);
        m_tokenRefused = outcome.kind == FailureKind::LoginRefused;
    }
    m_curlCode = outcome.curlCode;
    m_smtpCode = outcome.smtpCode;
    m_failureKind = outcome.kind;
    const std::string failedPart = message && outcome.kind == FailureKind::Local ? message->FailedPart() : "";
    if (!failedPart.empty()) {
        // An attachment failed while it was read for the upload; the transfer was dropped.
        m_failedAttachment = failedPart;
        outcome.text = "attachment " + quote_for_error(failedPart) + " could not be sent whole (" + outcome.text +
                       "), so the transfer was dropped and nothing was delivered";
    }
    m_errorText = std::move(outcome.text); // empty after a delivery: no allocation
    m_refused = std::move(outcome.refused);
    if (outcome.ok())
        return true;
    m_sendStatus = outcome.noHandle                     ? SendStatus::NoHandle
                   : outcome.tooLarge                   ? SendStatus::TooLarge
                   : outcome.kind == FailureKind::Local ? SendStatus::BadAttachment
                                                        : SendStatus::TransferFailed;
    if (m_diagnostics)
        report_transfer_failure(outcome, m_errorText);
    return false;
}
