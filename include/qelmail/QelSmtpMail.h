// CQelSmtpMail: one mail and the account that sends it. The caller fills it through setters;
// CreatMessage composes the whole MIME message (RFC 5322, 2045-2047) in memory, and SendMail sends
// the same bytes, encoding each attachment while it uploads. libcurl makes the connection (TLS,
// login); the connection stays open while the object lives, for the next mail to the same server
// and account, and is closed by the destructor or by a change of server or account.
#ifndef QELMAIL_QELSMTPMAIL_H
#define QELMAIL_QELSMTPMAIL_H

#include "qelmail/FailureKind.h"

#include <cstddef>
#include <string>
#include <vector>

namespace qelmail {

struct Delivery;
struct SmtpJob;
class MessageSource;

// The open connection and the planned message of a mail object. A copy of the object starts
// without either: a connection is never shared.
class DeliverySlot {
public:
    DeliverySlot() = default;
    DeliverySlot(const DeliverySlot&) {}
    DeliverySlot& operator=(const DeliverySlot& other);
    DeliverySlot(DeliverySlot&& other) noexcept;
    DeliverySlot& operator=(DeliverySlot&& other) noexcept;
    ~DeliverySlot();
    Delivery& Get(); // made on first use
    void Reset();    // closes the connection

private:
    Delivery* m_delivery = nullptr;
};

} // namespace qelmail

class CQelSmtpMail {
public:
    // How the connection is protected. Auto: implicit TLS on port 465, STARTTLS (required)
    // on any other port. None sends nothing over TLS and therefore refuses to log in.
    enum class TlsMode { Auto, Implicit, StartTls, None };

    // What the last SendMail/CheckAccount ended with.
    enum class SendStatus {
        Ok,
        BadField,      // CheckFields failed: nothing was sent
        BadAttachment, // an attachment could not be read: nothing was sent
        InsecureLogin, // credentials set but TLS mode none: nothing was sent
        Incomplete,    // no server host, or no recipient at all: nothing was sent
        NoHandle,      // libcurl could not create a handle
        TransferFailed, // libcurl reported an error; see GetCurlCode/GetSmtpCode
        ComposeFailed  // the message could not be composed (no random source for its Message-ID)
    };
    using FailureKind = qelmail::FailureKind;

    explicit CQelSmtpMail(const std::string& charset);
    ~CQelSmtpMail();

    // The account. The host is a bare name (no scheme); an empty port means the scheme's default.
    void SetSmtpServer(const std::string& userName, const std::string& password,
                       const std::string& smtpServer, const std::string& port);
    void SetSendName(const std::string& name);
    void SetSendMail(const std::string& address);
    void AddRecvMail(const std::string& address);
    void AddCcMail(const std::string& address);
    void AddBccMail(const std::string& address);
    // Forgets every To, Cc and Bcc recipient, for the next mail from the same object.
    void ClearRecipients();
    void SetSubject(const std::string& subject);
    void SetBodyContent(const std::string& body);
    void AddAttachment(const std::string& path);

    // Opt-in Date and Message-ID header lines, written right after the Subject line.
    void SetStandardHeaders(bool on);

    // Delivery settings.
    void SetTlsMode(TlsMode mode);
    void SetCaFile(const std::string& path);
    void SetTrace(bool on);
    void SetTimeout(long seconds);
    void SetOAuth2Token(const std::string& token);
    void SetProgress(bool on);
    // On (the default): a failure is reported on the standard streams as the classic lines say
    // ("res=%d" on standard output, "curl_easy_perform() failed: %s" and one "qelmail: ..." line
    // on standard error; the unreadable-attachment line while composing). Off: the object never
    // writes to standard output or standard error on its own; GetErrorText() has the same reason.
    // The trace (SetTrace) and the progress line (SetProgress) are written only when asked for.
    void SetDiagnostics(bool on);

    // True when every field that reaches a header line or the SMTP dialogue is safe to send:
    // no control bytes in the sender and recipients, a charset label that is a MIME token, a host
    // that is a bare host name. Otherwise `error` names the offending field.
    bool CheckFields(std::string& error) const;

    // Rebuilds the message from the fields. Never fails as a whole: an unreadable attachment is
    // reported (see SetDiagnostics), its part stays empty and AttachmentFailed() becomes true.
    void CreatMessage();
    // A message made elsewhere, sent as it stands instead of a composed one: SendMail submits these
    // bytes (a complete RFC 5322 message with CR LF line ends; the dot-stuffing is done on the way) from
    // the sender to the recipients, Cc and Bcc recipients set above, which then form the envelope
    // only. Subject, body, name, attachments and standard headers are not used. CreatMessage or an
    // empty message returns to composing.
    void SetRawMessage(std::string message);
    const std::string& GetMessage() const { return m_message; }
    bool AttachmentFailed() const { return m_attachmentFailed; }
    // The last CreatMessage could not make the whole message (no random source for the
    // Message-ID); SendMail refuses such a mail.
    bool ComposeFailed() const { return m_composeFailed; }

    // Composes and submits the mail: the same bytes as CreatMessage, with the attachments encoded
    // while they upload (GetMessage is left as the last CreatMessage made it). A regular file is
    // measured first, so that SIZE= is exact; a FIFO or pipe is read whole first. An attachment
    // that cannot be read, or changes its size, during the upload ends the transfer before its
    // end, so that the server keeps nothing. A connection left open by the previous mail to the
    // same server and account is used again. False when anything failed; GetSendStatus tells what.
    bool SendMail();
    // Connects, negotiates TLS and logs in as SendMail would (always on a fresh connection), then
    // quits without sending.
    bool CheckAccount();
    // Closes the connection that SendMail left open, with QUIT. The destructor does it too.
    void CloseConnection();

    SendStatus GetSendStatus() const { return m_sendStatus; }
    FailureKind GetFailureKind() const { return m_failureKind; }
    // One line (no line end) saying why the last SendMail/CheckAccount failed; empty after success.
    std::string GetErrorText() const { return m_errorText; }
    int GetCurlCode() const { return m_curlCode; }
    long GetSmtpCode() const { return m_smtpCode; }

    // Attachment naming (see CreatMessage).
    void GetFileName(const std::string& path, std::string& name);
    void GetFileType(const std::string& path, std::string& extension);
    int GetFileType(const std::string& extension);
    void SetContentType(const std::string& extension);
    void SetFileName(const std::string& name);

    // libcurl read callback over an upload source of the transport: copies the next bytes of the
    // message being uploaded.
    static std::size_t payload_source(char* buffer, std::size_t size, std::size_t count, void* stream);

private:
    std::string EncodedWord(const std::string& text) const;
    void ReserveMessage(std::size_t expected);
    void BuildPlan();
    void AppendHeaderSection();
    void AppendAddressList(const char* field, const std::vector<std::string>& addresses);
    void AppendStandardHeaders();
    void AppendTextPart();
    void AppendBody();
    void AppendAttachment(const std::string& path, std::string& name, std::string& extension);
    void AppendAttachmentContent(const std::string& path);
    void NoteUnreadable(const std::string& path);
    bool CheckSendable(bool sendMessage);
    bool Fail(SendStatus status, const std::string& text);
    qelmail::SmtpJob Job() const;
    bool Submit(qelmail::MessageSource* message);

    std::string m_charset;
    std::string m_subject;
    std::string m_bodyContent;
    std::string m_fileName;
    std::string m_message;
    std::string m_userName;
    std::string m_password;
    std::string m_smtpServer;
    std::string m_port;
    std::string m_sendName;
    std::string m_sendMail;
    std::string m_contentType;
    std::vector<std::string> m_recvMails;
    std::vector<std::string> m_attachments;

    std::string m_sendNameText; // the display name itself, for folding a long From line
    std::vector<std::string> m_ccMails;
    std::vector<std::string> m_bccMails;
    std::string m_caFile;
    std::string m_oauth2Token;
    TlsMode m_tlsMode = TlsMode::Auto;
    long m_timeout = 60;
    bool m_trace = false;
    bool m_progress = false;
    bool m_standardHeaders = false;
    bool m_hasSubject = false;
    bool m_attachmentFailed = false;
    std::string m_failedAttachment;
    bool m_diagnostics = true;
    bool m_rawMessage = false; // m_message came from SetRawMessage
    bool m_composeFailed = false;
    SendStatus m_sendStatus = SendStatus::Ok;
    FailureKind m_failureKind = FailureKind::None;
    std::string m_errorText;
    int m_curlCode = 0;
    long m_smtpCode = 0;
    qelmail::DeliverySlot m_delivery;
};

#endif
