// CQelSmtpMail: one mail and the account that sends it. The caller fills it through setters;
// CreatMessage composes the whole MIME message (RFC 5322, 2045-2047) in memory, and SendMail sends
// the same bytes, encoding each attachment while it uploads. libcurl makes the connection (TLS,
// login); the connection stays open while the object lives, for the next mail to the same server
// and account, and is closed by the destructor, CloseConnection, or a change of server or account.
//
// The contract:
// - No exception leaves the class: every member function is noexcept. Should memory run out while
//   a field is stored or the message is composed, the next SendMail or CheckAccount fails with
//   SendStatus::InternalError and sends nothing; a CreatMessage that runs out leaves GetMessage()
//   empty, never half a message.
// - Every failure ends in one value: SendMail and CheckAccount return false, and GetFailure() holds
//   which step failed, what to do about it, where in the dialogue, the codes and one line saying
//   why (GetSendStatus(), GetFailureKind(), GetErrorText(), GetCurlCode() and GetSmtpCode() read
//   its members); GetRecipientResults() the server's answer to each envelope recipient. The object writes to the standard
//   streams only as SetDiagnostics, SetTrace and SetProgress ask; it never exits and never reads the
//   terminal.
// - Objects are independent: different objects may be used from different threads at once. The
//   library sets up libcurl's global state itself, once per process and thread-safely
//   (std::call_once around curl_global_init; it never calls curl_global_cleanup). One object is not
//   for concurrent use: give each thread its own, or guard it with a lock. A TLS send of 256 KiB
//   or more writes to the socket from a thread of the library's own (signals blocked), which has
//   ended before the send returns.
// - The object owns copies of everything it is given (strings are copied; attachment files and the
//   media-types file are read while composing or sending). Copying an object copies its fields,
//   its secrets included (give the copy SetSmtpServer to change them); the copy starts without a
//   connection (one is never shared). A moved-from object holds nothing and may only be assigned
//   to or destroyed.
// - The setters belong to one of three: the mail (cleared by ResetMessage), its format (charset,
//   modern format, standard headers, mailer, media types, size limit, DKIM) and the account and
//   connection (server, login, TLS, timeouts, proxy, diagnostics, ...). The last two are kept
//   from mail to mail, and so is the open connection.
#ifndef QELMAIL_QELSMTPMAIL_H
#define QELMAIL_QELSMTPMAIL_H

#include "qelmail/FailureKind.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// The shared library exports this class and nothing else: everything is built with hidden
// visibility, and QELMAIL_API gives the class default visibility back.
#if defined(__GNUC__) || defined(__clang__)
#define QELMAIL_API __attribute__((visibility("default")))
#else
#define QELMAIL_API
#endif

namespace qelmail {
class MailImpl; // the mail object's state, private to the library
// The port where TLS starts at once (RFC 8314 section 3.3): CQelSmtpMail::TlsMode::Auto means
// implicit TLS there.
constexpr char kImplicitTlsPort[] = "465";
}

// What the OAuth2 token source of a CQelSmtpMail is asked, and what it answers (see
// CQelSmtpMail::SetOAuth2TokenSource).
struct CQelOAuth2TokenRequest {
    bool refused = false; // the server refused `token`: a new one is wanted
    std::string token;    // in: the object's token (the refused one); out: the token to log in with
    qelmail::FailureKind failure = qelmail::FailureKind::None; // out: why there is no token
    std::string reason;   // out: one line with a failure; the send fails with it
};

class QELMAIL_API CQelSmtpMail {
public:
    // How the connection is protected. Auto: implicit TLS on port qelmail::kImplicitTlsPort (465),
    // STARTTLS (required) on any other port. None sends nothing over TLS and therefore refuses to
    // log in.
    enum class TlsMode { Auto, Implicit, StartTls, None };
    // The mode a send to `port` uses when set to `mode`: `mode` itself, Auto resolved by the port
    // (never Auto). An empty port is the default one of the mode in force: 25 for STARTTLS and
    // none, kImplicitTlsPort for implicit TLS.
    static TlsMode EffectiveTlsMode(TlsMode mode, const std::string& port) noexcept;
    // The protocol spoken to the server. Smtp (the default): SMTP with its service extensions
    // (RFC 5321). Lmtp: LMTP (RFC 2033), for local delivery to a mail store over a Unix socket
    // (SetUnixSocket) or a TCP port: LHLO in place of EHLO, no TLS (Auto means None; another mode
    // is refused, BadField) and so no login, and after the data one reply per recipient the
    // server accepted, each its own result (GetRecipientResults): the mail succeeds when it was
    // delivered to at least one recipient, and GetRefusedRecipients names the others, the ones
    // whose reply never came as refused for now (code 0, temporary).
    enum class Protocol { Smtp, Lmtp };
    // EffectiveTlsMode for `protocol`: under LMTP, Auto is None on every port.
    static TlsMode EffectiveTlsMode(TlsMode mode, const std::string& port, Protocol protocol) noexcept;

    // What the last SendMail/CheckAccount ended with.
    enum class SendStatus {
        Ok,
        BadField,      // CheckFields failed: nothing was sent
        BadAttachment, // an attachment could not be read: nothing was sent
        InsecureLogin, // credentials set but TLS mode none: nothing was sent
        Incomplete,    // no server host, or no recipient at all: nothing was sent
        NoHandle,      // libcurl could not be set up or could not create a handle
        TransferFailed, // libcurl reported an error; see GetCurlCode/GetSmtpCode
        ComposeFailed, // the message could not be composed (no random source for its Message-ID)
        InternalError, // memory ran out while the mail was filled, composed or sent
        TooLarge,      // the message is larger than SetMaxMessageSize or the server's SIZE: nothing
                       // of it was sent
        WriteFailed    // WriteMessage could not write to its descriptor
    };
    using FailureKind = qelmail::FailureKind;
    using FailureCause = qelmail::FailureCause;
    using FailureStage = qelmail::FailureStage;
    using RecipientResult = qelmail::RecipientResult; // see GetRecipientResults
    // How the last SendMail/CheckAccount (or a refused CreatMessage) ended: one value, made where
    // the failure happened and handed out unchanged (see GetFailure). After success every member
    // has its default value.
    struct Failure {
        SendStatus status = SendStatus::Ok;
        FailureKind kind = FailureKind::None;    // what to do about it
        FailureCause cause = FailureCause::None; // what went wrong on the way to the server
        FailureStage stage = FailureStage::None; // where in the dialogue; None before any connection
        long code = 0;          // the code of the SMTP reply that decided, 0 when none
        std::string enhanced;   // that reply's RFC 3463 status code ("5.7.1"); empty when absent
        int curlCode = 0;       // libcurl's code of a failed transfer, 0 when none
        std::string text;       // one line (no line end) saying why; server text in it escaped
        bool temporary = false; // kind is Temporary: the same mail may go through later
    };
    // A recipient the server refused, as it was given, and the server's reply: the code and the
    // text of every line, e.g. {"bob@example.org", "550 5.1.1 <bob@example.org>: Recipient
    // address rejected"}.
    using RefusedRecipient = std::pair<std::string, std::string>;

    explicit CQelSmtpMail(const std::string& charset) noexcept;
    ~CQelSmtpMail() noexcept;
    // A copy holds every field of the original, its secrets (password, token, client key)
    // included, and starts without a connection; a copy that memory runs out for holds nothing
    // and says InternalError when it sends (as an object whose constructor ran out does). A move
    // takes the connection along.
    CQelSmtpMail(const CQelSmtpMail& other) noexcept;
    CQelSmtpMail& operator=(const CQelSmtpMail& other) noexcept;
    CQelSmtpMail(CQelSmtpMail&& other) noexcept;
    CQelSmtpMail& operator=(CQelSmtpMail&& other) noexcept;

    // --- Fill: the account, the addresses and the content.
    // The host is a bare name (no scheme); an empty port means the scheme's default.
    // A password or token holds no NUL byte and at most 8192 octets (a longer one would not fit an
    // AUTH line of RFC 4954); the object overwrites its copies of them when they are replaced, after
    // each transfer's use and when it is destroyed.
    void SetSmtpServer(const std::string& userName, const std::string& password,
                       const std::string& smtpServer, const std::string& port) noexcept;
    // The sender's display name, always written as an RFC 2047 encoded word; it beats a display
    // name given with the sender's address.
    void SetSendName(const std::string& name) noexcept;
    // Addresses as RFC 5322 writes them: "a@example.com", "Name <a@example.com>",
    // "\"Last, First\" <a@example.com>", "a@example.com (Name)". The sender is one mailbox; each
    // recipient text is an address list (addresses separated by commas, groups such as
    // "undisclosed-recipients:;"). The header gets each mailbox with its name, the envelope the
    // addr-spec alone; a non-ASCII domain goes out as IDNA 2008 A-labels, and a non-ASCII local
    // part only to a server that announces SMTPUTF8 (RFC 6531). CheckFields says what is wrong.
    // The sender "<>" is the null reverse-path of a delivery status notification (RFC 5321
    // section 4.5.5): MAIL FROM:<>, for a finished message (SetRawMessage, SendMessageFrom) whose
    // own From field names who sends it; a mail to compose is refused with it.
    void SetSendMail(const std::string& address) noexcept;
    void AddRecvMail(const std::string& address) noexcept;
    void AddCcMail(const std::string& address) noexcept;
    void AddBccMail(const std::string& address) noexcept;
    // Forgets every To, Cc and Bcc recipient, for the next mail from the same object.
    void ClearRecipients() noexcept;
    // Forgets everything of the mail, for the next one from the same object: the sender and its
    // display name, Reply-To, every recipient, the subject, both bodies, the attachments and inline
    // images, the added header lines, In-Reply-To and References, the Date and Message-ID given, the
    // delivery status notification request, a raw message, and the message last composed. Kept:
    // the format (charset, SetModernFormat, SetStandardHeaders, SetMailer, SetMediaTypesFile,
    // SetMaxMessageSize, SetDkimSigning), the account and every delivery setting, and the open
    // connection, which the next SendMail uses again. The getters of the last send keep describing
    // it until the next one. Allocates nothing.
    void ResetMessage() noexcept;
    void SetSubject(const std::string& subject) noexcept;
    // The HTML body (text/html).
    void SetBodyContent(const std::string& body) noexcept;
    // A plain-text body (text/plain). With an HTML body as well, the two go out as one
    // multipart/alternative part, text first; without one, the text part stands where the HTML
    // part would.
    void SetTextContent(const std::string& text) noexcept;
    // Replies go here; unset, the Reply-To line names the sender.
    void SetReplyTo(const std::string& address) noexcept;
    // One more header line, "name: value", after the X-Mailer line. CheckFields refuses a name
    // that is no RFC 5322 field name, a name this class writes itself (From, To, Cc, Bcc, Subject,
    // Date, Message-ID, MIME-Version, Reply-To, X-Mailer, Content-*), and control bytes in the
    // value. A value with 8-bit bytes goes out as encoded words in the mail's charset.
    void AddHeader(const std::string& name, const std::string& value) noexcept;
    // The X-Mailer line's text; empty: no X-Mailer line. Default "Skorvan (v3.02) Professional".
    void SetMailer(const std::string& text) noexcept;
    // A file, read when the message is composed. Its part is named by the path's last component
    // (the whole path when it has no separator) and typed by that name's extension.
    void AddAttachment(const std::string& path) noexcept;
    // An attachment from memory: `name` is read as the path of a file would be (its last component
    // is the name shown, its extension gives the type), `content` the bytes. The part is the one a
    // file of that name and content gives. Kept in order with the AddAttachment ones.
    void AddAttachmentData(const std::string& name, const std::string& content) noexcept;
    // A file in the mime.types format (e.g. /etc/mime.types) that types the attachments whose
    // extension the seven built-in entries do not know, comparing extensions without regard to
    // case. Empty (the default): the built-in entries alone. An unreadable file types nothing.
    void SetMediaTypesFile(const std::string& path) noexcept;

    // The modern format, the one embedders should use: off by default, so that the classic mail
    // keeps its bytes. On: header values plain when they are ASCII and fit, encoded words (at most
    // 75 characters) only where needed, lines folded at 78 characters; Reply-To only when set,
    // addresses joined by ", ", Date and Message-ID always, User-Agent in place of the classic
    // X-Mailer (a text given to SetMailer stays an X-Mailer line); a lone text or HTML body with no
    // multipart around it, else multipart/mixed( multipart/alternative( text/plain,
    // multipart/related( text/html, inline images ) ), attachments ) without the levels that would
    // hold one part, each with a random boundary (128 bits) that no 7bit body holds; text parts
    // 7bit when ASCII with lines of at most 78 characters, else quoted-printable or Base64,
    // whichever is smaller; attachment names plain when ASCII, else RFC 2231 (filename*=, continued
    // when long) with an RFC 2047 name= for readers older than RFC 2231. In-Reply-To, References
    // and inline images are written in the modern format only.
    void SetModernFormat(bool on) noexcept;
    // An image the HTML body shows through "cid:ID" (modern format): a file, read when composing,
    // or bytes with the name they are typed and shown by. `contentId` empty: the file's name (its
    // last path component). CheckFields refuses an HTML body that refers to a cid: no inline image
    // has, naming it.
    void AddInlineImage(const std::string& path, const std::string& contentId = std::string()) noexcept;
    void AddInlineImageData(const std::string& name, const std::string& content,
                            const std::string& contentId = std::string()) noexcept;
    // Threads (modern format): the Message-ID this mail answers ("<id@host>", the brackets may be
    // left out), and the thread's Message-IDs separated by white space. With In-Reply-To alone,
    // References is that ID. CheckFields checks both.
    void SetInReplyTo(const std::string& messageId) noexcept;
    void SetReferences(const std::string& messageIds) noexcept;
    // The Message-ID of the last composed message (CreatMessage or SendMail), with its angle
    // brackets; empty when it had none.
    const std::string& GetMessageId() const noexcept;

    // Opt-in Date and Message-ID header lines, written right after the Subject line.
    void SetStandardHeaders(bool on) noexcept;
    // Fixed values for those lines, written as given: a date-time of RFC 5322 section 3.3 ("Tue,
    // 22 Dec 2026 09:30:00 +0100"; its form is checked, not whether the day name fits the date)
    // and a Message-ID with its angle brackets ("<id@host>"), both checked by CheckFields. A given value is written even with the standard headers off; empty
    // (the default) means generated when they are on. With both set, composing the same fields
    // twice gives the same bytes.
    void SetDate(const std::string& value) noexcept;
    void SetMessageId(const std::string& value) noexcept;
    // The largest message CreatMessage composes, in bytes; default kDefaultMaxMessageSize (1 GiB).
    // Attachments are measured before anything is allocated and counted while they are read, so a
    // huge file or an endless stream ends in TooLarge instead of exhausting memory. A message given
    // to SetRawMessage is held to it too.
    void SetMaxMessageSize(std::uint64_t bytes) noexcept;
    static constexpr std::uint64_t kDefaultMaxMessageSize = std::uint64_t(1) << 30;

    // --- Delivery settings.
    void SetTlsMode(TlsMode mode) noexcept;
    void SetCaFile(const std::string& path) noexcept;
    void SetTrace(bool on) noexcept;
    // Seconds for connecting, for each wait for a reply and for any stall of the upload; default
    // kDefaultTimeout.
    void SetTimeout(long seconds) noexcept;
    static constexpr long kDefaultTimeout = 60;
    void SetOAuth2Token(const std::string& token) noexcept;
    using OAuth2TokenRequest = CQelOAuth2TokenRequest;
    // Where fresh OAuth2 access tokens come from, for a program that refreshes them itself (RFC
    // 6749 section 6). SendMail and CheckAccount call it before they log in (`refused` false: give
    // the token held while it is still good, or a new one) and at most once more when the server
    // refuses the token sent (XOAUTH2's error challenge, or 535): then a new token is wanted, and
    // the login is tried once more on a new connection. A failure it answers is the send's
    // (GetFailureKind, GetErrorText). An empty source (the default) is not called.
    using OAuth2TokenSource = std::function<void(OAuth2TokenRequest& request)>;
    void SetOAuth2TokenSource(OAuth2TokenSource source) noexcept;
    // The connection beyond host, port and TLS mode; each is checked by CheckFields, and each
    // empty or default value leaves libcurl's behaviour as it is.
    // The name EHLO gives (a domain or an address literal such as [192.0.2.1]); default: the
    // machine's host name.
    void SetEhloName(const std::string& name) noexcept;
    // "sha256//BASE64" of the server's public key (several joined by ';'): the key must be one of
    // them. With a CA file the chain is verified too; without one the pin is the whole trust.
    void SetTlsPin(const std::string& pin) noexcept;
    // The server's certificate by its fingerprint, as --serverinfo-style reports print it:
    // "sha256:AB:CD:..." (32 bytes) or "sha1:AB:CD:..." (20 bytes), the prefix optional (the length
    // says which), the hex in any case, the colons optional. A certificate with another
    // fingerprint fails the handshake (FailureCause::PinMismatch, the text naming the one shown).
    // With a CA file the chain and the name are verified too; without one the fingerprint is the
    // whole trust. Needs libcurl on the OpenSSL this library uses (CheckFields says so otherwise).
    void SetTlsFingerprint(const std::string& fingerprint) noexcept;
    // A certificate revocation list (PEM) of the CA: a server certificate it lists is refused.
    void SetTlsCrlFile(const std::string& path) noexcept;
    // What the handshake may agree on, one OpenSSL list joined by ':': TLS 1.2 cipher list items
    // ("ECDHE-ECDSA-AES128-GCM-SHA256", "HIGH", "!aNULL"), TLS 1.3 cipher suites
    // ("TLS_AES_256_GCM_SHA384") and key exchange groups ("X25519", "P-256"), each kind in its
    // own order. A name that is none of them is refused by CheckFields, naming it.
    void SetTlsPriorities(const std::string& priorities) noexcept;
    // The name the server's certificate is checked against and sent as SNI, while the connection
    // still goes to the host given to SetSmtpServer (a host name or an IP address).
    void SetTlsHostOverride(const std::string& name) noexcept;
    // A client certificate (a PEM file) and its private key (the PEM text itself, held like the
    // password and wiped with it).
    void SetClientCertificate(const std::string& certFile, const std::string& keyPem) noexcept;
    // The lowest TLS version: "1.2" (the default) or "1.3".
    void SetTlsMinimum(const std::string& version) noexcept;
    // socks5h://, socks5:// or http:// (a CONNECT tunnel) with [USER:PASSWORD@]HOST[:PORT]; the
    // credentials never appear in the trace or an error line. Empty: libcurl's own choice.
    void SetProxy(const std::string& url) noexcept;
    // The local IPv4 or IPv6 address to connect from.
    void SetSourceAddress(const std::string& address) noexcept;
    // Connect to this Unix socket instead of host and port; the host still names the server for
    // TLS.
    void SetUnixSocket(const std::string& path) noexcept;
    // The SASL mechanism: "plain", "login", "xoauth2", "oauthbearer" or "auto" (the default: the
    // best one both sides know). A mechanism the server does not offer fails before any credential
    // is sent; one that does not fit the secret (a token for plain) is refused by CheckFields.
    void SetAuthMechanism(const std::string& mechanism) noexcept;
    // SMTP (the default) or LMTP; see Protocol.
    void SetProtocol(Protocol protocol) noexcept;
    void SetProgress(bool on) noexcept;
    // On (the default): a failure is reported on the standard streams as the classic lines say
    // ("res=%d" on standard output and "curl_easy_perform() failed: %s" on standard error for a
    // failed transfer; one "qelmail: ..." line for a failure before any connection; the
    // unreadable-attachment line while composing). Why a transfer failed is GetErrorText(), for the
    // caller to show with advice of its own (GetFailureCause() says what it was). Off: the object never
    // writes to standard output or standard error on its own; GetErrorText() has the same reason.
    // The trace (SetTrace) and the progress line (SetProgress) are written only when asked for.
    void SetDiagnostics(bool on) noexcept;
    // Off (the default): one refused recipient stops the mail for everyone. On: when the server
    // refuses some recipients and accepts at least one, the mail goes to the accepted ones and
    // SendMail succeeds; GetRefusedRecipients() names the others.
    void SetAllowPartialDelivery(bool on) noexcept;
    // Off (the default): every message goes in the data phase's wire form (a finished message's
    // bare CR or LF made CR LF; one with a line over 998 octets refused, BadField). On: a finished
    // message (SetRawMessage, SendMessageFrom) that the wire form would change, since it holds a
    // binary part sent unencoded (RFC 3030's BINARYMIME), goes as it stands, byte for byte, with
    // BODY=BINARYMIME in BDAT chunks, to a server that announces both BINARYMIME and CHUNKING; to
    // any other it goes as it would with this off. A composed mail sent to such a server has each
    // attachment that is a regular non-text file as its bytes, Content-Transfer-Encoding binary,
    // read at send time with the same checks as the Base64 form; not when it is DKIM-signed (the
    // signature covers the Base64 form) or sent after SpoolNextSend (its spool copy must be the
    // bytes sent). CreatMessage and WriteMessage always give the Base64 form. Off by default: the
    // next hop may not take a binary body, and the server that does must convert it for one that
    // does not.
    void SetAllowBinaryMime(bool on) noexcept;
    // Delivery status notifications (RFC 3461), asked of a server that announces DSN and left out
    // for one that does not: `notify` for every recipient ("NEVER", or a comma list of "SUCCESS",
    // "FAILURE" and "DELAY"), `ret` how much of the mail a notification returns ("FULL" or
    // "HDRS"), `envid` the sender's own name for the transaction (printable ASCII without space,
    // at most 100 characters once xtext-encoded; it is sent as xtext). Case does not matter; an
    // empty value (the default) asks for nothing. CheckFields checks them.
    void SetDeliveryStatusNotification(const std::string& notify, const std::string& ret,
                                       const std::string& envid) noexcept;
    // DKIM signing (RFC 6376) of every message this object composes: `domain` (d=), `selector`
    // (s=) and the private key as PEM text (an unencrypted RSA key of at least 1024 bits, signed
    // rsa-sha256, or an Ed25519 key, signed ed25519-sha256 as RFC 8463 has it). Relaxed/relaxed
    // canonicalisation; From (oversigned), To, Cc, Subject, Date, Message-ID, MIME-Version,
    // Content-Type, Reply-To, In-Reply-To and References are signed where present. The body hash
    // is made in a first pass over the composed parts, so a streamed attachment is read twice and
    // never held. A message given to SetRawMessage is sent as it stands, unsigned. The key is read
    // here and the object keeps no copy of the PEM text; an empty domain turns signing off.
    // CheckFields (and so SendMail and CreatMessage) refuses a key or name that cannot sign.
    void SetDkimSigning(const std::string& domain, const std::string& selector,
                        const std::string& privateKeyPem) noexcept;
    // Signs a finished message that is to be sent as it stands (SetRawMessage and SendMessageFrom
    // send what they are given, unsigned): puts a DKIM-Signature field in front of `message` (a
    // whole RFC 5322 message with CR LF line ends), made as SetDkimSigning's signing makes one,
    // with the same domain, selector and key. False with `message` as it was and `error` one line
    // saying why: the line CheckFields gives for a name or key that cannot sign, or a message
    // without exactly one From field (empty when memory ran out). Keeps no copy of the key.
    static bool DkimSignMessage(const std::string& domain, const std::string& selector,
                                const std::string& privateKeyPem, std::string& message,
                                std::string& error) noexcept;

    // --- Compose.
    // True when every field that reaches a header line or the SMTP dialogue is safe to send:
    // the sender empty, "<>" or one mailbox, every recipient text an address list (see
    // SetSendMail), a charset label that is a MIME token of at most 40 characters (RFC 2978), a
    // host that is a bare host name, a Reply-To address and added header lines that are safe (see
    // AddHeader), a Date and Message-ID of the right form, the delivery status notification
    // requests (see SetDeliveryStatusNotification), and the DKIM settings (see SetDkimSigning).
    // Otherwise `error` names the offending field and quotes its text.
    bool CheckFields(std::string& error) const noexcept;
    // True when the subject, the display name, both bodies, the attachment names and the 8-bit
    // header values are valid text in the charset, as the C library's iconv reads it; a label
    // iconv does not know passes unchecked. Otherwise `error` names the field and the charset
    // (empty when memory ran out). SendMail does not call it: the caller decides whether such
    // text may go out.
    bool CheckCharset(std::string& error) const noexcept;

    // Rebuilds the message from the fields. An unreadable attachment is reported (see
    // SetDiagnostics), its part stays empty and AttachmentFailed() becomes true.
    // Composition refuses by itself whatever could end a header line early or add one (a control
    // byte in an address, an unsafe charset label, header line, Date or Message-ID), a message
    // over the size limit, no random source for the Message-ID and memory running out: the message
    // stays empty, CompositionFailed() becomes true and GetSendStatus()/GetErrorText() say why. So
    // no message that the class composes ever carries an injected header line.
    void CreatMessage() noexcept;
    // A message made elsewhere, sent as it stands instead of a composed one: SendMail submits these
    // bytes (a complete RFC 5322 message; on the way every bare CR or LF becomes CR LF and a leading
    // dot is stuffed, RFC 5321, and a line over 998 octets is refused, BadField, nothing sent) from
    // the sender to the recipients, Cc and Bcc recipients set above, which then form the envelope
    // only. Subject, body, name, attachments and standard headers are not used. CreatMessage or an
    // empty message returns to composing.
    void SetRawMessage(std::string message) noexcept;
    const std::string& GetMessage() const noexcept;
    bool AttachmentFailed() const noexcept;
    bool CompositionFailed() const noexcept;
    // Composes the mail as SendMail would and streams it to `fd` (from its position): the bytes a
    // send puts on the wire before dot-stuffing, each attachment read and encoded a block at a
    // time, so memory stays flat at any size. GetMessage is left as it was. False when anything
    // failed, with GetSendStatus and GetErrorText saying why: a refused composition (as
    // CreatMessage refuses it) or an attachment that cannot be opened writes nothing; an attachment
    // that fails part way (BadAttachment, AttachmentFailed) or a failed write (WriteFailed) leaves
    // part of the message written.
    bool WriteMessage(int fd) noexcept;

    // --- Send.
    // Composes and submits the mail: the same bytes as CreatMessage, with the attachments encoded
    // while they upload (GetMessage is left as the last CreatMessage made it). A regular file is
    // measured first, so that SIZE= is exact; a FIFO or pipe is read whole first. An attachment
    // that cannot be read, or changes its size, during the upload ends the transfer before its
    // end, so that the server keeps nothing (BadAttachment). A connection left open by the previous
    // mail to the same server and account is used again. False when anything failed;
    // GetSendStatus tells what.
    bool SendMail() noexcept;
    // Connects, negotiates TLS and logs in as SendMail would (always on a fresh connection), then
    // says QUIT without sending.
    // Sends a finished message read from `fd`, as SetRawMessage's bytes are sent: a regular file
    // whose bytes from the descriptor's position to its end are a complete RFC 5322 message with CR
    // LF line ends (as WriteMessage writes one). It is read a block at a time with pread (the
    // position stays where it was), so memory stays flat at any size, and scanned first for 8-bit
    // bytes in its body (BODY=8BITMIME). The envelope is the sender and the To, Cc and Bcc
    // recipients set on the object; nothing else of the mail is used. A file that is no regular
    // file, or that ends early or changes while it is sent, fails the send (BadAttachment), and the
    // server keeps nothing of it. Otherwise as SendMail.
    bool SendMessageFrom(int fd) noexcept;
    // Where SendMessageStream's bytes come from: puts up to `capacity` octets of the message into
    // `block` and says how many in `got` (0 at its end); false, with one line in `error`, when they
    // cannot be had. It must not throw (what it throws ends the send as a failure).
    using MessageReader =
        std::function<bool(char* block, std::size_t capacity, std::size_t& got, std::string& error)>;
    // Sends a finished message as `reader` gives it (standard input, a pipe, the data of an SMTP
    // client), read from front to back a block at a time and never held whole: the bytes of a
    // complete RFC 5322 message, sent as SetRawMessage's are (bare CR and LF made CR LF, dots
    // stuffed). The first mebibyte is read before the connection is made; a message that ends
    // within it is measured and sent as SetRawMessage sends one (SIZE=, BDAT where CHUNKING is
    // offered, a line over 998 octets refused with nothing sent). A longer one is read twice when
    // `rewind` is given (it makes the reader start again at the first byte, e.g. a regular file):
    // measured first, then sent the same way. Without `rewind` it goes as it comes, once: with no
    // SIZE= (its size is not known before its end, RFC 1870), through DATA even where CHUNKING is
    // offered, with BODY=8BITMIME wherever 8BITMIME is offered; at a line over 998 octets (BadField),
    // past the server's SIZE (TooLarge), or when the reader fails (BadAttachment, its line the
    // failure's text) the transfer is dropped before the end of data, so the server keeps nothing.
    // Past SetMaxMessageSize the send fails with TooLarge. The envelope is the sender and the To, Cc
    // and Bcc recipients set on the object; GetMessageSize() is the octets read. Otherwise as
    // SendMail.
    bool SendMessageStream(const MessageReader& reader, const std::function<bool()>& rewind = nullptr) noexcept;
    // A mail that may have to go again (a retry, a queue) without being held or written before it
    // is needed: the next SendMail after SpoolNextSend(fd) sends as usual but keeps the plan of its
    // message (its Message-ID, Date and boundaries) and a digest of the bytes the server took, and
    // notes `fd`'s position (a file open for writing). False with `error` when the position cannot
    // be read. A mail delivered at once need never be written.
    bool SpoolNextSend(int fd, std::string& error) noexcept;
    // After that SendMail: with `write`, composes the kept message again into the file at the noted
    // position, a block at a time, and checks it is the very bytes the send took; true when the file
    // then holds the whole message (send it again with SendMessageFrom). False otherwise, with
    // `error` saying why when the file could not be written, an attachment could not be read again
    // or the bytes came out different (empty when that send composed nothing, or without `write`).
    // `size` is the message's size either way (0 when none was composed); the kept plan is dropped.
    // The last send's results (GetFailure, ...) stay as they were.
    bool FinishSpool(bool write, std::uint64_t& size, std::string& error) noexcept;
    bool CheckAccount() noexcept;
    // Connects and negotiates TLS as CheckAccount does, but logs in to nothing, then says QUIT;
    // `report` gets what the server offers, a "name: value" line each: its greeting, every EHLO
    // keyword with its parameters, the TLS version and cipher, and each certificate of the chain
    // (subject, issuer, validity, SHA-256 fingerprint, and for the server's own the pin string
    // SetTlsPin takes). Server text in it is escaped.
    bool DescribeServer(std::string& report) noexcept;
    // Connects and logs in as CheckAccount does, then asks the server with ETRN (RFC 1985) to start
    // delivering the mail it holds for `node`: a domain, "@domain" for the domain and its
    // subdomains, or "#name" for a queue by name; then says QUIT. True when the server said it
    // starts (250, 251, 252 or 253); false when it refused (458, 459, or 500 or 502 where it has no
    // ETRN: GetFailure holds its reply) or when `node` is none of those forms (BadField, nothing
    // sent).
    bool RunServerQueue(const std::string& node) noexcept;
    // Closes the connection that SendMail left open, with QUIT. The destructor does it too.
    void CloseConnection() noexcept;
    // On: every send is the last mail of its connection (for a program that sends one mail and
    // ends): where the server announces PIPELINING, QUIT goes with the end of the data, saving its
    // round trip, and the connection is not kept. Off (the default): the connection stays open for
    // the next mail.
    void SetLastOnConnection(bool on) noexcept;
    // Called on the sending thread just before the end of a message's data goes to the server:
    // from then until SendMail returns, the server may have taken the mail even when SendMail then
    // fails (its answer lost). A program that keeps the mails it sends (a queue) can hold off what
    // would end it in that window, so that no mail is sent twice. The notice must not throw (what
    // it throws is ignored). Empty (the default): none.
    void SetEndOfDataNotice(std::function<void()> notice) noexcept;

    // --- Inspect the last SendMail/CheckAccount.
    // The whole failure of the last SendMail/CheckAccount (or of a refused CreatMessage); the getters
    // below read single members of it. The reference stays valid until the object next sends,
    // composes or is destroyed.
    const Failure& GetFailure() const noexcept;
    // After a SendMail that reached the envelope: one result per envelope recipient, in the order
    // asked, the accepted ones too, with partial delivery on or off (see GetRefusedRecipients for
    // which recipients were asked). Empty when the envelope was not reached. The reference stays
    // valid until the object next sends or is destroyed.
    const std::vector<RecipientResult>& GetRecipientResults() const noexcept;
    SendStatus GetSendStatus() const noexcept;
    FailureKind GetFailureKind() const noexcept;
    // What went wrong on the way to the server; None for a failure before any connection.
    FailureCause GetFailureCause() const noexcept;
    // One line (no line end) saying why the last SendMail/CheckAccount (or a refused CreatMessage)
    // failed; empty after success. Text from the server in it is escaped: no control byte in it
    // reaches a terminal.
    const std::string& GetErrorText() const noexcept;
    int GetCurlCode() const noexcept;
    // True when the last SendMail/CheckAccount failed because the server refused the OAuth2 token
    // (after the token source, if any, had its one more try): refresh the token, SetOAuth2Token,
    // and send again.
    bool OAuth2TokenRefused() const noexcept;
    long GetSmtpCode() const noexcept;
    // After a SendMail that delivered: the last line of the server's answer to the end of the
    // data, as the server sent it ("250 2.0.0 Ok: queued as 4XyZ"; escape control bytes before
    // showing it); empty otherwise.
    const std::string& GetServerReply() const noexcept;
    // The size in octets of the message the last SendMail or SendMessageFrom submitted (the SIZE=
    // it declared: before dot-stuffing), whether or not it was delivered; 0 when none was started.
    std::uint64_t GetMessageSize() const noexcept;
    // Each recipient the server refused in the last SendMail, in the order they were asked, with
    // partial delivery on or off. Off, the first refusal ends the transaction: one command at a
    // time, the list holds that one recipient (the ones after it were never asked); when the
    // server offers PIPELINING (RFC 2920) every recipient was asked in one write, and every
    // refusal is listed. Empty when memory runs out.
    std::vector<RefusedRecipient> GetRefusedRecipients() const noexcept;

    // Attachment naming. GetFileName and the two-argument GetFileType leave their output as it was
    // when the path has no separator or no '.'; composition does not use them that way (see
    // AddAttachment). SetContentType uses the media-types file when one is set
    // (SetMediaTypesFile).
    void GetFileName(const std::string& path, std::string& name) noexcept;
    void GetFileType(const std::string& path, std::string& extension) noexcept;
    int GetFileType(const std::string& extension) noexcept;
    void SetContentType(const std::string& extension) noexcept;
    void SetFileName(const std::string& name) noexcept;

    // libcurl read callback over an upload source of the transport: copies the next bytes of the
    // message being uploaded.
    static std::size_t payload_source(char* buffer, std::size_t size, std::size_t count, void* stream) noexcept;

private:
    // Everything the object holds lives behind this one pointer, so that the class keeps its size
    // and layout whatever the library adds (libqelsmtpmail.so.1 stays compatible). Null only when
    // memory ran out while the object was made, or after it was moved from: such an object sends
    // nothing and says InternalError.
    qelmail::MailImpl* m_impl;
};

#endif
