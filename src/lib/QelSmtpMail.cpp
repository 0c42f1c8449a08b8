#include "qelmail/QelSmtpMail.h"

#include "base64.h"
#include "huge_pages.h"
#include "mail_text.h"
#include "smtp_transport.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

using namespace qelmail;

namespace {

const char kBoundary[] = "simple boundary";

// "打开文件失败: " in GB2312, written whatever the terminal's encoding is.
const char kOpenFailed[] = "\xB4\xF2\xBF\xAA\xCE\xC4\xBC\xFE\xCA\xA7\xB0\xDC: ";

// Attachments are read in blocks of whole 54-byte slices (about 1 MiB), so that every full block
// encodes to whole 72-character lines.
constexpr std::size_t kSlice = 54;
constexpr std::size_t kReadBlock = kSlice * 19418;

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

// Bytes an attachment part adds beyond its content, a generous bound used only to size the buffer.
std::size_t part_overhead(const std::string& charset, const std::string& path)
{
    return 200 + 2 * (charset.size() + base64_length(path.size()) + 8);
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

} // namespace

CQelSmtpMail::CQelSmtpMail(const std::string& charset) : m_charset(charset) {}

CQelSmtpMail::~CQelSmtpMail() = default;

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
void CQelSmtpMail::SetBodyContent(const std::string& body) { m_bodyContent = body; }
void CQelSmtpMail::AddAttachment(const std::string& path) { m_attachments.push_back(path); }
void CQelSmtpMail::SetStandardHeaders(bool on) { m_standardHeaders = on; }
void CQelSmtpMail::SetTlsMode(TlsMode mode) { m_tlsMode = mode; }
void CQelSmtpMail::SetCaFile(const std::string& path) { m_caFile = path; }
void CQelSmtpMail::SetTrace(bool on) { m_trace = on; }
void CQelSmtpMail::SetTimeout(long seconds) { m_timeout = seconds; }
void CQelSmtpMail::SetOAuth2Token(const std::string& token) { m_oauth2Token = token; }
void CQelSmtpMail::SetProgress(bool on) { m_progress = on; }

void CQelSmtpMail::SetSubject(const std::string& subject)
{
    m_hasSubject = true;
    m_subject = "Subject: ";
    const std::string word = EncodedWord(subject);
    // RFC 5322 caps a line at 998 octets; a longer subject becomes several encoded words of at
    // most 75 characters (RFC 2047), one per folded line, split between whole characters.
    if (m_subject.size() + word.size() <= kMaxLineOctets) {
        m_subject += word;
        return;
    }
    m_subject += folded_encoded_words(m_charset, subject);
}

std::string CQelSmtpMail::EncodedWord(const std::string& text) const
{
    return encoded_word(m_charset, text);
}

bool CQelSmtpMail::CheckFields(std::string& error) const
{
    if (!is_mime_token(m_charset)) {
        error = "charset label " + quote_for_error(m_charset) + " is not a MIME token";
        return false;
    }
    if (has_control_byte(m_sendMail)) {
        error = "sender address " + quote_for_error(m_sendMail) + " contains a control character";
        return false;
    }
    const struct {
        const char* what;
        const std::vector<std::string>& list;
    } lists[] = {{"recipient", m_recvMails}, {"Cc recipient", m_ccMails}, {"Bcc recipient", m_bccMails}};
    for (const auto& l : lists) {
        for (const std::string& address : l.list) {
            if (has_control_byte(address)) {
                error = std::string(l.what) + " address " + quote_for_error(address) +
                        " contains a control character";
                return false;
            }
        }
    }
    if (!m_smtpServer.empty() && !is_host_name(m_smtpServer)) {
        error = "server host " + quote_for_error(m_smtpServer) + " is not a host name";
        return false;
    }
    if (!m_port.empty() && !is_port_number(m_port)) {
        error = "port " + quote_for_error(m_port) + " is not a number from 1 to 65535";
        return false;
    }
    return true;
}

void CQelSmtpMail::AppendAddressList(const char* field, const std::vector<std::string>& addresses)
{
    m_message += "\r\n";
    m_message += field;
    m_message += ": ";
    // Addresses are joined by "," alone; a line that would pass 998 octets is folded after a comma.
    std::size_t lineLength = std::strlen(field) + 2;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i) {
            m_message += ',';
            ++lineLength;
            // Room for the comma that stays on this line when another address follows.
            const std::size_t comma = i + 1 < addresses.size() ? 1 : 0;
            if (lineLength + addresses[i].size() + comma > kMaxLineOctets) {
                m_message += "\r\n ";
                lineLength = 1;
            }
        }
        m_message += addresses[i];
        lineLength += addresses[i].size();
    }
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

void CQelSmtpMail::CreatMessage()
{
    m_attachmentFailed = false;
    m_failedAttachment.clear();

    std::size_t expected = 1024 + m_sendName.size() + 2 * m_sendMail.size() + m_subject.size() +
                           base64_lines_length(2 * m_bodyContent.size());
    for (const auto* list : {&m_recvMails, &m_ccMails})
        for (const std::string& address : *list)
            expected += address.size() + 4;
    for (const std::string& path : m_attachments) {
        struct stat st;
        expected += part_overhead(m_charset, path);
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            expected += base64_lines_length(static_cast<std::size_t>(st.st_size)) + 2;
    }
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

    m_message += "From: ";
    if (!m_sendName.empty()) {
        // A display name too long for one line becomes several short encoded words, one per
        // folded line, like a long subject.
        m_message += 6 + m_sendName.size() + 3 + m_sendMail.size() > kMaxLineOctets
                         ? folded_encoded_words(m_charset, m_sendNameText)
                         : m_sendName;
        m_message += " <";
        m_message += m_sendMail;
        m_message += '>';
    } else {
        m_message += m_sendMail;
    }
    m_message += "\r\nReply-To: ";
    m_message += m_sendMail;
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

    m_message += "\r\nThis is a multi-part message in MIME format.";
    m_message += "\r\n--";
    m_message += kBoundary;
    m_message += "\r\nContent-Type: text/html;charset=\"";
    m_message += m_charset;
    m_message += '"';
    AppendBody();

    // The name and extension holders are shared by all parts of one message: a path without a
    // separator or a '.' keeps what the previous attachment left in them.
    std::string name;
    std::string extension;
    for (const std::string& path : m_attachments)
        AppendAttachment(path, name, extension);

    m_message += "\r\n--";
    m_message += kBoundary;
    m_message += "--\r\n";
}

void CQelSmtpMail::AppendStandardHeaders()
{
    m_message += "\r\nDate: ";
    m_message += rfc5322_date_now();
    m_message += "\r\nMessage-ID: ";
    m_message += new_message_id(m_sendMail);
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

    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        NoteUnreadable(path);
        return;
    }
    // Slices of 54 bytes until a short read, so that pipes and files of unknown size arrive whole.
    // The last slice (possibly empty) always gives a line.
    std::unique_ptr<unsigned char[]> block(new unsigned char[kReadBlock]);
    for (;;) {
        const std::size_t got = std::fread(block.get(), 1, kReadBlock, file.get());
        if (got < kReadBlock && std::ferror(file.get())) {
            NoteUnreadable(path);
            return;
        }
        append_base64_lines(m_message, block.get(), got);
        if (got < kReadBlock) {
            if (got % kSlice == 0)
                m_message += "\r\n";
            return;
        }
    }
}

void CQelSmtpMail::NoteUnreadable(const std::string& path)
{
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

int CQelSmtpMail::GetFileType(const std::string& extension)
{
    static const char* const known[] = {"txt", "xml", "html", "jpeg", "png", "gif", "exe"};
    for (int code = 0; code < 7; ++code)
        if (extension == known[code])
            return code;
    return -1;
}

void CQelSmtpMail::SetContentType(const std::string& extension)
{
    static const char* const types[] = {"text/plain;", "text/xml;", "text/html;", "image/jpeg;",
                                        "image/png;",  "image/gif;", "application/x-msdownload;"};
    const int code = GetFileType(extension);
    m_contentType = code >= 0 ? types[code] : "application/octet-stream;";
}

void CQelSmtpMail::SetFileName(const std::string& name) { m_fileName = EncodedWord(name); }

std::size_t CQelSmtpMail::payload_source(char* buffer, std::size_t size, std::size_t count, void* stream)
{
    UploadSource& source = *static_cast<UploadSource*>(stream);
    const std::size_t left = source.message->size() - source.offset;
    const std::size_t n = std::min(size * count, left);
    std::memcpy(buffer, source.message->data() + source.offset, n);
    source.offset += n;
    return n;
}

bool CQelSmtpMail::SendMail()
{
    CreatMessage();
    return Submit(true);
}

bool CQelSmtpMail::CheckAccount() { return Submit(false); }

bool CQelSmtpMail::Submit(bool sendMessage)
{
    m_curlCode = 0;
    m_smtpCode = 0;
    std::string error;
    if (!CheckFields(error)) {
        m_sendStatus = SendStatus::BadField;
    } else if (sendMessage && m_attachmentFailed) {
        m_sendStatus = SendStatus::BadAttachment;
        error = "attachment " + quote_for_error(m_failedAttachment) + " could not be read, so the mail is not sent";
    } else if (m_smtpServer.empty()) {
        m_sendStatus = SendStatus::Incomplete;
        error = "no SMTP server host is set";
    } else if (sendMessage && m_recvMails.empty() && m_ccMails.empty() && m_bccMails.empty()) {
        m_sendStatus = SendStatus::Incomplete;
        error = "the mail has no recipients";
    } else if (m_tlsMode == TlsMode::None && !m_userName.empty()) {
        m_sendStatus = SendStatus::InsecureLogin;
        error = "refusing to send the login for \"" + m_userName + "\" without TLS (TLS mode none)";
    }
    if (!error.empty()) {
        std::fprintf(stderr, "qelmail: %s\n", error.c_str());
        return false;
    }

    SmtpJob job;
    job.host = m_smtpServer;
    job.port = m_port;
    switch (m_tlsMode) {
    case TlsMode::Auto:
        job.tls = m_port == "465" ? TlsChoice::Implicit : TlsChoice::StartTls;
        break;
    case TlsMode::Implicit:
        job.tls = TlsChoice::Implicit;
        break;
    case TlsMode::StartTls:
        job.tls = TlsChoice::StartTls;
        break;
    case TlsMode::None:
        job.tls = TlsChoice::None;
        break;
    }
    job.caFile = m_caFile;
    job.userName = m_userName;
    job.password = m_password;
    job.oauth2Token = m_oauth2Token;
    job.sender = m_sendMail;
    for (const auto* list : {&m_recvMails, &m_ccMails, &m_bccMails})
        job.recipients.insert(job.recipients.end(), list->begin(), list->end());
    job.message = sendMessage ? &m_message : nullptr;
    job.trace = m_trace;
    job.progress = m_progress;
    job.timeout = m_timeout;

    const SmtpOutcome outcome = smtp_submit(job);
    m_curlCode = outcome.curlCode;
    m_smtpCode = outcome.smtpCode;
    m_sendStatus = outcome.ok ? SendStatus::Ok : outcome.handle ? SendStatus::TransferFailed : SendStatus::NoHandle;
    return outcome.ok;
}
