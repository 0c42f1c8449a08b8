// CQelSmtpMail: one mail and the account that sends it. The caller fills it through setters;
// CreatMessage composes the whole MIME message (RFC 5322, 2045-2047) in memory and SendMail
// submits it through libcurl.
#ifndef QELMAIL_QELSMTPMAIL_H
#define QELMAIL_QELSMTPMAIL_H

#include "qelmail/FailureKind.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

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
    void SetSubject(const std::string& subject);
    // The HTML body (text/html).
    void SetBodyContent(const std::string& body);
    // A plain-text body (text/plain). With an HTML body as well, the two go out as one
    // multipart/alternative part, text first; without one, the text part stands where the HTML
    // part would.
    void SetTextContent(const std::string& text);
    // Replies go here; unset, the Reply-To line names the sender.
    void SetReplyTo(const std::string& address);
    // One more header line, "name: value", after the X-Mailer line. CheckFields refuses a name
    // that is no RFC 5322 field name, a name this class writes itself (From, To, Cc, Bcc, Subject,
    // Date, Message-ID, MIME-Version, Reply-To, X-Mailer, Content-*), and control bytes in the
    // value. A value with 8-bit bytes goes out as encoded words in the mail's charset.
    void AddHeader(const std::string& name, const std::string& value);
    // The X-Mailer line's text; empty: no X-Mailer line. Default "Skorvan (v3.02) Professional".
    void SetMailer(const std::string& text);
    // An attachment file. Its part is named by the path's last component (the whole path when it
    // has no separator) and typed by that name's extension.
    void AddAttachment(const std::string& path);
    // An attachment from memory, named `name` and typed by its extension.
    void AddAttachmentData(const std::string& name, const std::string& content);
    // A file in the mime.types format (e.g. /etc/mime.types) that types the attachments whose
    // extension the seven built-in entries do not know, comparing extensions without regard to
    // case. Empty (the default): the built-in entries alone. An unreadable file types nothing.
    void SetMediaTypesFile(const std::string& path);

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
    // True when the subject, the display name, both bodies, the attachment names and the 8-bit
    // header values are valid text in the charset, as the C library's iconv reads it; a label
    // iconv does not know passes unchecked. Otherwise `error` names the field and the charset.
    // SendMail does not call it: the caller decides whether such text may go out.
    bool CheckCharset(std::string& error) const;

    // Rebuilds the message from the fields. Never fails as a whole: an unreadable attachment is
    // reported (see SetDiagnostics), its part stays empty and AttachmentFailed() becomes true.
    void CreatMessage();
    // A message made elsewhere, sent as it stands instead of a composed one: SendMail submits these
    // bytes (a complete RFC 5322 message with CR LF line ends; libcurl does the dot-stuffing) from
    // the sender to the recipients, Cc and Bcc recipients set above, which then form the envelope
    // only. Subject, body, name, attachments and standard headers are not used. CreatMessage or an
    // empty message returns to composing.
    void SetRawMessage(std::string message);
    const std::string& GetMessage() const { return m_message; }
    bool AttachmentFailed() const { return m_attachmentFailed; }

    // Composes and submits the mail. False when anything failed; GetSendStatus tells what.
    bool SendMail();
    // Connects, negotiates TLS and logs in as SendMail would, then quits without sending.
    bool CheckAccount();

    SendStatus GetSendStatus() const { return m_sendStatus; }
    FailureKind GetFailureKind() const { return m_failureKind; }
    // One line (no line end) saying why the last SendMail/CheckAccount failed; empty after success.
    std::string GetErrorText() const { return m_errorText; }
    int GetCurlCode() const { return m_curlCode; }
    long GetSmtpCode() const { return m_smtpCode; }

    // Attachment naming. GetFileName and the two-argument GetFileType leave their output as it was
    // when the path has no separator or no '.'. SetContentType uses the media-types file when one
    // is set (SetMediaTypesFile).
    void GetFileName(const std::string& path, std::string& name);
    void GetFileType(const std::string& path, std::string& extension);
    int GetFileType(const std::string& extension);
    void SetContentType(const std::string& extension);
    void SetFileName(const std::string& name);

    // libcurl read callback over an upload source of the transport: copies the next bytes of the
    // message being uploaded.
    static std::size_t payload_source(char* buffer, std::size_t size, std::size_t count, void* stream);

private:
    // One attachment: a file (`path`) or bytes held in memory (`name` and `content`).
    struct Attachment {
        std::string path;
        bool inMemory = false;
        std::string name;
        std::string content;
    };
    std::string EncodedWord(const std::string& text) const;
    void ReserveMessage();
    void AppendHeaderSection();
    void AppendAddressList(const char* field, const std::vector<std::string>& addresses);
    void AppendStandardHeaders();
    void AppendExtraHeaders();
    void AppendTextPart();
    void AppendBodyPart(const char* subtype, const std::string& content, const char* innerBoundary);
    void AppendBody(const std::string& content, const char* innerBoundary, bool exact);
    void AppendAttachment(const Attachment& attachment);
    void AppendAttachmentHeaders(const std::string& charset);
    void AppendAttachmentContent(const std::string& path);
    bool ReadAttachment(const std::string& path, std::string& content);
    std::string AttachmentName(const Attachment& attachment) const;
    std::string HeaderFieldsError() const;
    void NoteUnreadable(const std::string& path);
    bool CheckSendable(bool sendMessage);
    bool Fail(SendStatus status, const std::string& text);
    bool Submit(bool sendMessage);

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
    std::vector<Attachment> m_attachments;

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
    std::string m_subjectText; // the subject itself, for CheckCharset
    std::string m_textContent;
    bool m_hasText = false;
    bool m_hasBody = false;
    std::string m_replyTo;
    std::vector<std::pair<std::string, std::string>> m_headers;
    std::string m_mailer = "Skorvan (v3.02) Professional";
    std::string m_mediaTypesFile;
    bool m_rawMessage = false; // m_message came from SetRawMessage
    bool m_composeFailed = false;
    SendStatus m_sendStatus = SendStatus::Ok;
    FailureKind m_failureKind = FailureKind::None;
    std::string m_errorText;
    int m_curlCode = 0;
    long m_smtpCode = 0;
};

#endif
