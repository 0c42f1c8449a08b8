// A job on a session, and the one line that words its failure.
#include "smtp/smtp_transport.h"

#include "qelmail/QelSmtpMail.h"
#include "text/mail_text.h"
#include "text/secret_memory.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <utility>

namespace qelmail {

namespace {

// A command without a space comes back whole, because find then gives npos and substr takes
// everything: "EHLO host" gives "EHLO", "DATA" stays "DATA".
std::string verb_of(const std::string& command) { return command.substr(0, command.find(' ')); }

// Worded to fit inside a sentence, for example "implicit TLS on port 465". A choice that is
// neither Implicit nor StartTls reads "no TLS".
std::string mode_text(const SmtpAccount& a)
{
    const char* mode = a.tls == TlsChoice::Implicit ? "implicit TLS" : a.tls == TlsChoice::StartTls ? "STARTTLS" : "no TLS";
    return std::string(mode) + " on port " + port_of(a);
}

// Everything the failure line is made from.
struct Evidence {
    // A reference into the session's result, like `job` below: the evidence must be used up before
    // outcome_of moves the failure away.
    const SmtpFailure& f;
    std::string libcurlSays; // escaped: libcurl's text may quote the server
    std::string reply;       // the last reply line, escaped
    std::string port;
    const SmtpJob& job;
};

// The session names the command whose answer was awaited: "DATA" (or "BDAT", RFC 3030) while the
// message goes, "." for the answer to its end.
std::string timeout_text(const Evidence& e)
{
    const std::string seconds = std::to_string(e.job.account.timeout) + " seconds";
    const std::string& command = e.f.command;
    if (e.f.cause == FailureCause::NoGreeting)
        return "no greeting from the server within " + seconds;
    if (command == ".")
        return "the server did not answer the end of the message within " +
               std::to_string(end_of_data_wait(e.job.account.timeout)) + " seconds";
    if ((starts_with_nocase(command, "DATA") && e.f.smtpCode == 354) || starts_with_nocase(command, "BDAT"))
        return "the server took no more of the message for " + seconds;
    if (command.empty())
        return "the server did not answer within " + seconds;
    return "the server did not answer " + verb_of(command) + " within " + seconds;
}

std::string refusal_text(const Evidence& e, const std::vector<RecipientResult>& recipients)
{
    const std::string command = escape_server_text(e.f.command);
    const std::size_t refused = static_cast<std::size_t>(std::count_if(
        recipients.begin(), recipients.end(), [](const RecipientResult& r) { return r.code != 0 && !r.accepted; }));
    if (command == "." && !e.f.detail.empty()) // LMTP: no recipient has it, this one's reply decided
        return "the server did not deliver the message to " + escape_server_text(e.f.detail) + ": " + e.reply;
    if (e.job.allowPartial && refused > 1 && refused == e.job.recipients.size() && starts_with_nocase(command, "RCPT TO:"))
        return "the server refused all " + std::to_string(refused) + " recipients; the last, " +
               command.substr(8) + ": " + e.reply;
    if (starts_with_nocase(command, "RCPT TO:"))
        return "the server refused recipient " + command.substr(8) + ": " + e.reply;
    if (starts_with_nocase(command, "MAIL FROM:"))
        return "the server refused sender " + command.substr(10) + ": " + e.reply;
    if (starts_with_nocase(command, "ETRN "))
        return "the server did not start its queue for " + command.substr(5) + ": " + e.reply;
    if (command.empty())
        return "the server refused the connection: " + e.reply;
    if (starts_with_nocase(command, "DATA") || starts_with_nocase(command, "BDAT") || command == ".")
        return "the server refused the message: " + e.reply;
    return "the server replied: " + e.reply;
}

// Gives a noun phrase that fits after "reply to" or "answered". The empty command and "." have no
// verb worth showing, so they get words of their own.
std::string answered(const std::string& command)
{
    return command.empty() ? std::string("the connection") : command == "." ? std::string("the end of the message") : verb_of(command);
}

// A dialogue that broke without a refusal: an answer out of turn, bytes nobody asked for, a reply
// of mixed codes, or one too large to read.
std::string broken_dialogue_text(const Evidence& e)
{
    const std::string& command = e.f.command;
    if (e.f.cause == FailureCause::ReplyTooLarge)
        return "the server's reply to " + answered(command) + " is too large to read (" + e.libcurlSays + ")";
    // A positive answer to DATA that is not the 354 which invites the message, such as 250. Code 0
    // means there is no code to show, and codes from 400 up are refusals, so both are left out.
    // The stage keeps out trouble that arises later, while the message is going.
    if (starts_with_nocase(command, "DATA") && e.f.stage == SmtpStage::Envelope && e.f.smtpCode > 0 &&
        e.f.smtpCode < 400 && e.f.smtpCode != 354)
        return "the server answered DATA with \"" + e.reply + "\" instead of 354, so the message was not sent";
    // Without a detail the reply itself is the only evidence. With one, the detail leads and the
    // reply is added in parentheses when there is any.
    if (e.f.detail.empty())
        return "the server answered " + answered(command) + " with an unexpected reply: " + e.reply;
    return "the server broke the dialogue: " + escape_server_text(e.f.detail) +
           (e.reply.empty() ? "" : " (\"" + e.reply + "\")") + "; the connection was dropped and the mail not sent";
}

std::string lost_connection_text(const Evidence& e)
{
    const std::string& command = e.f.command;
    if (e.f.stage == SmtpStage::Connect && e.f.reply.empty())
        return e.libcurlSays;
    if (starts_with_nocase(command, "DATA") || starts_with_nocase(command, "BDAT"))
        return "the server closed the connection in the middle of the message";
    if (command == ".")
        return "the server closed the connection before it answered the end of the message";
    return "the server closed the connection after " + (command.empty() ? std::string("its greeting") : verb_of(command));
}

std::string tls_text(const Evidence& e)
{
    const FailureCause c = e.f.cause;
    if (c == FailureCause::NoStartTls)
        return "the server on port " + e.port + " does not offer STARTTLS, and the mail is not sent without TLS" +
               (e.port == kImplicitTlsPort ? "; port " + e.port + " usually expects implicit TLS" : "");
    if (c == FailureCause::Certificate)
        return "TLS (" + mode_text(e.job.account) + ") failed: the server's certificate was not accepted (" +
               e.libcurlSays + ")";
    if (c == FailureCause::PinMismatch)
        return "TLS (" + mode_text(e.job.account) + ") failed: the server's " +
               (e.job.account.connect.tlsFingerprint.empty() || e.f.detail.rfind("sha256//", 0) == 0
                    ? "public key " : "certificate ") +
               (e.f.detail.empty() ? std::string("(not shown)") : escape_server_text(e.f.detail)) +
               " is not the pinned one";
    if (c == FailureCause::CertificateRefused)
        return "TLS (" + mode_text(e.job.account) + ") failed: the server asked for a client certificate and " +
               (e.job.account.connect.clientCert.empty() ? "closed the connection when none was given"
                                                          : "did not accept the one given") +
               " (" + e.libcurlSays + ")";
    std::string line = "TLS handshake (" + mode_text(e.job.account) + ") failed: " + e.libcurlSays;
    if (c == FailureCause::PlainTextReply)
        line += "; the server answered in plain text, so port " + e.port + " probably expects STARTTLS";
    return line;
}

// A line that is no SMTP reply: the start of it, escaped, and what it answered.
std::string not_smtp_text(const Evidence& e)
{
    // Counts bytes of the raw line. The cut is made before escaping, so no escape sequence is
    // split, and the text shown may be longer than 64 characters. A line of 70 bytes shows its
    // first 64 and "...".
    constexpr std::size_t kShown = 64;
    const std::string& line = e.f.reply;
    const std::string start = escape_server_text(line.substr(0, kShown)) + (line.size() > kShown ? "..." : "");
    return "the server on port " + e.port + " does not speak SMTP: it answered " +
           answered(escape_server_text(e.f.command)) + " with \"" + start + "\", which is no SMTP reply";
}

std::string login_text(const Evidence& e)
{
    const std::string offer = escape_server_text(e.f.authOffer);
    const SmtpAccount& a = e.job.account;
    switch (e.f.cause) {
    case FailureCause::NoMechanism:
        if (!a.authMechanism.empty())
            return "the server does not offer the login method " + quote_for_error(a.authMechanism) + " (it offers " +
                   offer + ")";
        return std::string("the server offers no login method that works with ") +
               (a.oauth2Token.empty() ? "a password" : "an OAuth2 token") + " (it offers " + offer + ")";
    case FailureCause::NoAuthOffered:
        return "the server offers no authentication (no AUTH in its EHLO reply), and a login for " +
               quote_for_error(a.userName) + " was given; nothing was sent";
    default:
        // A login cancelled on our side says why; one with no user name (EXTERNAL, GSSAPI) names none.
        if (!e.f.detail.empty())
            return "the login (" + e.f.command + ") could not be made here: " + e.f.detail;
        return "the server refused the login" + (a.userName.empty() ? "" : " for " + quote_for_error(a.userName)) +
               (e.reply.empty() ? "" : ": " + e.reply);
    }
}

// One line that says what went wrong, in the user's terms, or "" when libcurl's own text is all
// there is to say. It only words the failure the session made.
std::string explain(const Evidence& e, const std::vector<RecipientResult>& recipients)
{
    switch (e.f.cause) {
    case FailureCause::TooLarge:
        if (!e.f.detail.empty()) // found as it went, its size not known before
            return e.f.detail;
        return "the message (" + std::to_string(e.job.message ? e.job.message->Size() : 0) +
               " bytes) is larger than the server's limit of " + std::to_string(e.f.serverSize) +
               " bytes (SIZE), so it is not sent";
    case FailureCause::SmtpUtf8Missing:
        return "the server does not announce SMTPUTF8 (RFC 6531), which the address " +
               quote_for_error(e.job.smtpUtf8Address) + " needs for its UTF-8 local part; nothing was sent";
    case FailureCause::Tls:
    case FailureCause::Certificate:
    case FailureCause::PinMismatch:
    case FailureCause::CertificateRefused:
    case FailureCause::NoStartTls:
    case FailureCause::PlainTextReply: return tls_text(e);
    case FailureCause::NotSmtp: return not_smtp_text(e);
    case FailureCause::NoGreeting:
    case FailureCause::Timeout: return timeout_text(e);
    case FailureCause::LoginRefused:
    case FailureCause::NoMechanism:
    case FailureCause::NoAuthOffered: return login_text(e);
    case FailureCause::Refused: return refusal_text(e, recipients);
    case FailureCause::ProtocolError:
    case FailureCause::ReplyTooLarge: return broken_dialogue_text(e);
    case FailureCause::ConnectionLost: return lost_connection_text(e);
    case FailureCause::SourceFailed:
    case FailureCause::LineTooLong: return e.f.detail;
    case FailureCause::None:
    case FailureCause::Setup:
    case FailureCause::Unreachable:
    case FailureCause::NoSuchHost:
    case FailureCause::Other: break;
    }
    return e.libcurlSays != curl_easy_strerror(static_cast<CURLcode>(e.f.curlCode)) ? e.libcurlSays : "";
}

SmtpOutcome outcome_of(SessionResult& r, const SmtpJob& job)
{
    SmtpOutcome outcome;
    if (!r.ok()) {
        const CURLcode code = static_cast<CURLcode>(r.failure.curlCode);
        const Evidence evidence{r.failure,
                                escape_server_text(!r.failure.detail.empty() ? r.failure.detail : curl_easy_strerror(code)),
                                escape_server_text(r.failure.reply), port_of(job.account), job};
        outcome.text = explain(evidence, r.recipients);
        if (outcome.text.empty())
            outcome.text = std::string("the transfer failed: ") + curl_easy_strerror(code);
    }
    // Moved, not copied: after a delivery nothing may fail.
    outcome.failure = std::move(r.failure);
    outcome.recipients = std::move(r.recipients);
    return outcome;
}

SessionResult send_on(SmtpSession& session, const SmtpJob& job, const WireSize& measured)
{
    bool shown = false;
    if (job.progress)
        session.SetProgress([&](std::uint64_t sent, std::uint64_t total) {
            job.progress(static_cast<long long>(sent), static_cast<long long>(total));
            shown = true;
        });
    SmtpEnvelope envelope;
    envelope.sender = job.sender;
    envelope.recipients = job.recipients;
    envelope.allowPartial = job.allowPartial;
    envelope.lastOnConnection = job.lastOnConnection;
    envelope.dsn = job.dsn;
    envelope.smtpUtf8 = !job.smtpUtf8Address.empty();
    session.SetEndOfDataNotice(job.endOfData);
    SessionResult result = session.Send(envelope, *job.message, measured);
    session.SetEndOfDataNotice(nullptr);
    session.SetProgress(nullptr);
    if (shown && job.progressDone)
        job.progressDone();
    return result;
}

} // namespace

// Follows libcurl's read callback contract: the return value is the number of bytes placed in the
// buffer, and 0 ends the upload. With a 16384-byte buffer, a message of 20000 bytes goes out as
// 16384, then 3616, then 0.
std::size_t upload_read(char* buffer, std::size_t size, std::size_t count, void* stream) noexcept
{
    UploadSource& source = *static_cast<UploadSource*>(stream);
    // A server that announced a smaller SIZE than the message gets none of it.
    if (source.offset == 0 && source.serverSize && *source.serverSize > 0 &&
        static_cast<long long>(source.message->size()) > *source.serverSize)
        return CURL_READFUNC_ABORT;
    const std::size_t left = source.message->size() - source.offset;
    const std::size_t n = std::min(size * count, left);
    std::memcpy(buffer, source.message->data() + source.offset, n);
    source.offset += n;
    return n;
}

bool etrn_node_ok(const std::string& node)
{
    const bool queue = !node.empty() && node[0] == '#';
    const std::size_t from = !node.empty() && (queue || node[0] == '@') ? 1 : 0;
    if (node.size() <= from || node.size() > 255)
        return false;
    for (std::size_t i = from; i < node.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(node[i]);
        if (!std::isalnum(c) && c != '-' && c != '.' && !(queue && c == '_'))
            return false;
    }
    return true;
}

SmtpOutcome smtp_submit(SmtpSession& session, const SmtpJob& job)
{
    session.SetTrace(job.trace);
    if (!job.message) // a check logs in anew, whatever is open
        session.Close();
    SmtpAccount account = job.account; // a copy of our own, wiped after use
    SecretWiper password(account.password), token(account.oauth2Token);
    ConnectSecretsWiper connectSecrets{account.connect};
    // The message is measured in its wire form first: one that SMTP cannot carry is not sent, and
    // no connection is made for it.
    WireSize measured;
    SessionResult result;
    if (job.message) {
        job.message->UseBinaryForm(false); // until the server is known to take it
        result.failure = measure_message(*job.message, measured);
    }
    // Whether it goes as it stands instead is known once the server has said what it takes.
    const bool changed = result.ok() ? measured.octets != (job.message ? job.message->Size() : 0)
                                     : result.failure.cause == FailureCause::LineTooLong;
    const bool mayGoBinary = job.message && job.allowBinary && changed;
    SmtpFailure tooLong;
    if (mayGoBinary && !result.ok())
        std::swap(tooLong, result.failure);
    if (result.ok())
        result = session.Open(account, !job.smtpUtf8Address.empty());
    const bool binaryTaken = result.ok() && session.Extensions().binaryMime && session.Extensions().chunking;
    if (result.ok() && mayGoBinary) {
        if (binaryTaken)
            measured = binary_size(job.message->Size());
        else
            std::swap(tooLong, result.failure); // as without the permission, its fault (if any) stands
    } else if (binaryTaken && job.message && job.allowBinary && job.message->UseBinaryForm(true)) {
        // A composed message whose binary parts go unencoded: measured as it stands.
        measured = binary_size(job.message->Size());
    }
    if (result.ok() && job.message)
        result = send_on(session, job, measured);
    if (result.ok() && !job.message && !job.etrn.empty())
        result = session.RunQueue(job.etrn);
    if (result.ok() && !job.message && job.inspect)
        job.inspect(session);
    if (!job.message)
        session.Close(); // QUIT, and the 221 awaited a bounded time
    return outcome_of(result, job);
}

} // namespace qelmail
