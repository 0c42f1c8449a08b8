#include "qelmail/QelSmtpMail.h"

#include "base64.h"
#include "header_writer.h"
#include "huge_pages.h"
#include "mail_text.h"
#include "media_types.h"
#include "message_plan.h"
#include "smtp_session.h"
#include "smtp_transport.h"

#include <curl/curl.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <unistd.h>

using namespace qelmail;

namespace {

const char kBoundary[] = "simple boundary";

// "打开文件失败: " in GB2312, written whatever the terminal's encoding is.
const char kOpenFailed[] = "\xB4\xF2\xBF\xAA\xCE\xC4\xBC\xFE\xCA\xA7\xB0\xDC: ";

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
void report_transfer_failure(const SmtpOutcome& outcome)
{
    if (!outcome.noHandle) {
        std::printf("res=%d\n", outcome.curlCode);
        std::fflush(stdout);
        std::fprintf(stderr, "curl_easy_perform() failed: %s\n\n",
                     curl_easy_strerror(static_cast<CURLcode>(outcome.curlCode)));
    }
    std::fprintf(stderr, "qelmail: %s\n", outcome.text.c_str());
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

} // namespace

namespace qelmail {

// What a mail object keeps between calls: the connection, and the pieces of the message being sent.
struct Delivery {
    SmtpSession session;
    MessagePlan plan;
};

DeliverySlot& DeliverySlot::operator=(const DeliverySlot& other)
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

void DeliverySlot::Reset()
{
    delete m_delivery; // the session's destructor says QUIT
    m_delivery = nullptr;
}

} // namespace qelmail

CQelSmtpMail::CQelSmtpMail(const std::string& charset) : m_charset(charset) {}

CQelSmtpMail::~CQelSmtpMail() = default;

void CQelSmtpMail::CloseConnection() { m_delivery.Reset(); }

void CQelSmtpMail::SetSmtpServer(const std::string& userName, const std::string& password,
                                 const std::string& smtpServer, const std::string& port)
{
    m_userName = userName;
    m_password = password;
    m_smtpServer = smtpServer;
    m_port = port;
}

void CQelSmtpMail::SetSendName(const std::string& name)
{
    m_sendName = EncodedWord(name);
    m_sendNameText = name;
}
void CQelSmtpMail::SetSendMail(const std::string& address) { m_sendMail = address; }
void CQelSmtpMail::AddRecvMail(const std::string& address) { m_recvMails.push_back(address); }
void CQelSmtpMail::AddCcMail(const std::string& address) { m_ccMails.push_back(address); }
void CQelSmtpMail::AddBccMail(const std::string& address) { m_bccMails.push_back(address); }
void CQelSmtpMail::ClearRecipients()
{
    m_recvMails.clear();
    m_ccMails.clear();
    m_bccMails.clear();
}
void CQelSmtpMail::SetBodyContent(const std::string& body) { m_bodyContent = body; }
void CQelSmtpMail::AddAttachment(const std::string& path) { m_attachments.push_back(path); }
void CQelSmtpMail::SetStandardHeaders(bool on) { m_standardHeaders = on; }
void CQelSmtpMail::SetTlsMode(TlsMode mode) { m_tlsMode = mode; }
void CQelSmtpMail::SetCaFile(const std::string& path) { m_caFile = path; }
void CQelSmtpMail::SetTrace(bool on) { m_trace = on; }
void CQelSmtpMail::SetTimeout(long seconds) { m_timeout = seconds; }
void CQelSmtpMail::SetOAuth2Token(const std::string& token) { m_oauth2Token = token; }
void CQelSmtpMail::SetProgress(bool on) { m_progress = on; }
void CQelSmtpMail::SetDiagnostics(bool on) { m_diagnostics = on; }

void CQelSmtpMail::SetSubject(const std::string& subject)
{
    m_hasSubject = true;
    // One encoded word when the line fits in 998 octets, else several short ones (RFC 2047).
    m_subject = header_field("Subject", encoded_word_pieces(m_charset, subject, std::strlen("Subject: ")));
}

std::string CQelSmtpMail::EncodedWord(const std::string& text) const
{
    return encoded_word(m_charset, text);
}

bool CQelSmtpMail::CheckFields(std::string& error) const
{
    error.clear();
    if (!is_mime_token(m_charset)) {
        error = "charset label " + quote_for_error(m_charset) + " is not a MIME token";
        return false;
    }
    const struct {
        const char* what;
        const std::vector<std::string>& list;
    } lists[] = {{"recipient", m_recvMails}, {"Cc recipient", m_ccMails}, {"Bcc recipient", m_bccMails}};
    error = address_error("sender", m_sendMail);
    for (const auto& l : lists)
        for (std::size_t i = 0; i < l.list.size() && error.empty(); ++i)
            error = address_error(l.what, l.list[i]);
    if (error.empty() && !m_smtpServer.empty())
        error = host_error(m_smtpServer);
    if (error.empty() && !m_port.empty())
        error = port_error(m_port);
    return error.empty();
}

void CQelSmtpMail::AppendAddressList(const char* field, const std::vector<std::string>& addresses)
{
    // Joined by "," alone, as the classic header has them; folded only where a line would be too long.
    std::vector<HeaderPiece> pieces;
    for (const std::string& address : addresses)
        pieces.push_back({address, Glue::Comma, false});
    m_message += "\r\n";
    m_message += header_field(field, pieces);
}

void CQelSmtpMail::AppendBody()
{
    const std::string body = to_crlf(m_bodyContent);
    if (is_7bit_text(body, kBoundary)) {
        m_message += "\r\nContent-Transfer-Encoding: 7BIT\r\n\r\n";
        m_message += body;
        m_message += "\r\n\r\n";
    } else {
        // 8-bit bytes, NUL, overlong lines or a line that could be taken for a delimiter: the
        // bytes travel as Base64 and reach the reader unchanged.
        m_message += "\r\nContent-Transfer-Encoding: base64\r\n\r\n";
        append_base64_lines(m_message, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    }
}

void CQelSmtpMail::ReserveMessage(std::size_t expected)
{
    // The previous message's buffer is kept when it is large enough and at most twice the size
    // needed: a fresh buffer costs a page fault and a zeroed page for every page written.
    // Otherwise it is released before the new one is allocated.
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
    std::vector<HeaderPiece> from;
    if (!m_sendName.empty()) {
        // A display name too long for one line becomes several short encoded words, like a subject.
        const std::size_t used = std::strlen("From: ") + m_sendMail.size() + 3;
        from = encoded_word_pieces(m_charset, m_sendNameText, used);
        from.push_back({"<" + m_sendMail + ">", Glue::Space, false});
    } else {
        from.push_back({m_sendMail, Glue::None, false});
    }
    m_message += header_field("From", from);
    m_message += "\r\n";
    m_message += header_field("Reply-To", {{m_sendMail, Glue::None, false}});
    AppendAddressList("To", m_recvMails);
    if (!m_ccMails.empty())
        AppendAddressList("Cc", m_ccMails);
    if (m_hasSubject) {
        m_message += "\r\n";
        m_message += m_subject;
    }
    if (m_standardHeaders)
        AppendStandardHeaders();
    m_message += "\r\nX-Mailer: Skorvan (v3.02) Professional";
    m_message += "\r\nMime-Version: 1.0";
    m_message += "\r\nContent-Type: multipart/mixed;boundary=\"";
    m_message += kBoundary;
    m_message += "\"\r\n\r\n";
}

void CQelSmtpMail::AppendTextPart()
{
    m_message += "\r\nThis is a multi-part message in MIME format.";
    m_message += "\r\n--";
    m_message += kBoundary;
    m_message += "\r\nContent-Type: text/html;charset=\"";
    m_message += m_charset;
    m_message += '"';
    AppendBody();
}

void CQelSmtpMail::SetRawMessage(std::string message)
{
    m_message = std::move(message);
    m_rawMessage = !m_message.empty();
    m_attachmentFailed = false;
    m_composeFailed = false;
    m_failedAttachment.clear();
}

// Composes the message into the plan: the text in memory, each attachment as its opened file,
// measured (see MessagePlan). The text is composed in m_message, which meanwhile lends its old
// contents (what GetMessage shows) to a holder and gets them back at the end.
void CQelSmtpMail::BuildPlan()
{
    m_rawMessage = false;
    m_attachmentFailed = false;
    m_composeFailed = false;
    m_failedAttachment.clear();
    m_delivery.Get().plan.Clear();
    std::string shown;
    shown.swap(m_message);
    AppendHeaderSection();
    AppendTextPart();
    // The name and extension holders are shared by all parts of one message: a path without a
    // separator or a '.' keeps what the previous attachment left in them.
    std::string name;
    std::string extension;
    for (const std::string& path : m_attachments)
        AppendAttachment(path, name, extension);
    m_message += "\r\n--";
    m_message += kBoundary;
    m_message += "--\r\n";
    m_delivery.Get().plan.AddText(m_message);
    m_message.swap(shown);
}

void CQelSmtpMail::CreatMessage()
{
    BuildPlan();
    MessagePlan& plan = m_delivery.Get().plan;
    ReserveMessage(static_cast<std::size_t>(plan.Size()));
    std::string path, error;
    if (!plan.AppendTo(m_message, path, error))
        NoteUnreadable(path);
    plan.Clear();
}

void CQelSmtpMail::AppendStandardHeaders()
{
    const std::string id = new_message_id(m_sendMail);
    if (id.empty()) {
        // No random source: an ID that is not unique would be worse than no mail.
        m_composeFailed = true;
        return;
    }
    m_message += "\r\n";
    m_message += header_field("Date", {{rfc5322_date_now(), Glue::None, false}});
    m_message += "\r\n";
    m_message += header_field("Message-ID", {{id, Glue::None, false}});
}

void CQelSmtpMail::AppendAttachment(const std::string& path, std::string& name, std::string& extension)
{
    m_message += "\r\n--";
    m_message += kBoundary;
    GetFileName(path, name);
    GetFileType(path, extension);
    SetContentType(extension);
    SetFileName(name);
    m_message += "\r\nContent-Type: ";
    m_message += m_contentType;
    m_message += "\tname=\"";
    m_message += m_fileName;
    m_message += "\"\r\nContent-Disposition:attachment;filename=\"";
    m_message += m_fileName;
    m_message += "\"\r\nContent-Transfer-Encoding:base64\r\n\r\n";

    AppendAttachmentContent(path);
}

void CQelSmtpMail::AppendAttachmentContent(const std::string& path)
{
    MessagePlan& plan = m_delivery.Get().plan;
    plan.AddText(m_message);
    m_message.clear();
    std::string error;
    if (!plan.AddFile(path, error))
        NoteUnreadable(path);
}

void CQelSmtpMail::NoteUnreadable(const std::string& path)
{
    if (m_diagnostics)
        report_unreadable(path);
    if (!m_attachmentFailed)
        m_failedAttachment = path;
    m_attachmentFailed = true;
}

void CQelSmtpMail::GetFileName(const std::string& path, std::string& name)
{
    std::size_t at = path.rfind('/');
    if (at == std::string::npos)
        at = path.rfind('\\');
    if (at != std::string::npos)
        name = path.substr(at + 1);
}

void CQelSmtpMail::GetFileType(const std::string& path, std::string& extension)
{
    const std::size_t at = path.rfind('.');
    if (at != std::string::npos)
        extension = path.substr(at + 1);
}

int CQelSmtpMail::GetFileType(const std::string& extension) { return media_type_code(extension); }

void CQelSmtpMail::SetContentType(const std::string& extension)
{
    m_contentType = media_type_text(GetFileType(extension));
}

void CQelSmtpMail::SetFileName(const std::string& name) { m_fileName = EncodedWord(name); }

std::size_t CQelSmtpMail::payload_source(char* buffer, std::size_t size, std::size_t count, void* stream)
{
    return upload_read(buffer, size, count, stream);
}

bool CQelSmtpMail::SendMail()
{
    if (m_rawMessage) {
        StringSource source(m_message);
        return Submit(&source);
    }
    BuildPlan();
    MessagePlan& plan = m_delivery.Get().plan;
    PlanSource source(plan);
    const bool ok = Submit(&source);
    plan.Clear();
    return ok;
}

bool CQelSmtpMail::CheckAccount() { return Submit(nullptr); }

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
    if (!CheckFields(error))
        return Fail(SendStatus::BadField, error);
    if (sendMessage && m_attachmentFailed)
        return Fail(SendStatus::BadAttachment,
                    "attachment " + quote_for_error(m_failedAttachment) + " could not be read, so the mail is not sent");
    if (sendMessage && m_composeFailed)
        return Fail(SendStatus::ComposeFailed, "no random source for the Message-ID, so the mail is not sent");
    if (m_smtpServer.empty())
        return Fail(SendStatus::Incomplete, "no SMTP server host is set");
    if (sendMessage && m_recvMails.empty() && m_ccMails.empty() && m_bccMails.empty())
        return Fail(SendStatus::Incomplete, "the mail has no recipients");
    if (m_tlsMode == TlsMode::None && !m_userName.empty())
        return Fail(SendStatus::InsecureLogin, insecure_login_error(m_userName));
    return true;
}

SmtpJob CQelSmtpMail::Job() const
{
    SmtpJob job;
    job.host = m_smtpServer;
    job.port = m_port;
    job.tls = m_tlsMode == TlsMode::Implicit ? TlsChoice::Implicit
              : m_tlsMode == TlsMode::StartTls ? TlsChoice::StartTls
              : m_tlsMode == TlsMode::None     ? TlsChoice::None
                                               : automatic_tls(m_port);
    job.caFile = m_caFile;
    job.userName = m_userName;
    job.password = m_password;
    job.oauth2Token = m_oauth2Token;
    job.sender = m_sendMail;
    for (const auto* list : {&m_recvMails, &m_ccMails, &m_bccMails})
        job.recipients.insert(job.recipients.end(), list->begin(), list->end());
    job.timeout = m_timeout;
    if (m_trace)
        job.trace = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    return job;
}

// Sends `message` (or, when it is null, only connects and logs in) and keeps what came of it.
bool CQelSmtpMail::Submit(MessageSource* message)
{
    m_curlCode = 0;
    m_smtpCode = 0;
    m_errorText.clear();
    m_failureKind = FailureKind::None;
    m_sendStatus = SendStatus::Ok;
    if (!CheckSendable(message != nullptr))
        return false;

    SmtpJob job = Job();
    job.message = message;
    ProgressLine progress;
    if (message && m_progress && message->Size() > (1u << 20) && isatty(STDERR_FILENO)) {
        job.progress = [&progress](long long sent, long long total) { progress.Show(sent, total); };
        job.progressDone = [] { ProgressLine::Clear(); };
    }
    SmtpOutcome outcome = smtp_submit(m_delivery.Get().session, job);
    m_curlCode = outcome.curlCode;
    m_smtpCode = outcome.smtpCode;
    m_failureKind = outcome.kind;
    const std::string failedPart = message ? message->FailedPart() : "";
    if (outcome.kind == FailureKind::Local && !failedPart.empty()) {
        // An attachment failed while it was read for the upload; the transfer was dropped.
        m_failedAttachment = failedPart;
        outcome.text = "attachment " + quote_for_error(failedPart) + " could not be sent whole (" + outcome.text +
                       "), so the transfer was dropped and nothing was delivered";
    }
    m_errorText = outcome.text;
    if (outcome.ok())
        return true;
    m_sendStatus = outcome.noHandle                     ? SendStatus::NoHandle
                   : outcome.kind == FailureKind::Local ? SendStatus::BadAttachment
                                                        : SendStatus::TransferFailed;
    if (m_diagnostics)
        report_transfer_failure(outcome);
    return false;
}
