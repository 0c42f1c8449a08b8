#include "smtp/smtp_transport.h"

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

std::string verb_of(const std::string& command) { return command.substr(0, command.find(' ')); }

std::string mode_text(const SmtpJob& job, const std::string& port)
{
    const char* mode = job.account.tls == TlsChoice::Implicit ? "implicit TLS" : job.account.tls == TlsChoice::StartTls ? "STARTTLS" : "no TLS";
    return std::string(mode) + " on port " + port;
}

bool is_tls_failure(CURLcode code)
{
    return code == CURLE_SSL_CONNECT_ERROR || code == CURLE_PEER_FAILED_VERIFICATION ||
           code == CURLE_SSL_CERTPROBLEM || code == CURLE_SSL_CIPHER || code == CURLE_SSL_CACERT_BADFILE ||
           code == CURLE_USE_SSL_FAILED || code == CURLE_SSL_ISSUER_ERROR || code == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
}

// Everything the failure line is made from; the kind of the failure is the session's.
struct Evidence {
    const SessionResult& r;
    CURLcode code;
    std::string libcurlSays; // escaped: libcurl's text may quote the server
    std::string reply;       // the last reply line, escaped
    std::string port;
    const SmtpJob& job;
};

std::string tls_text(const Evidence& e)
{
    if (e.code == CURLE_SSL_PINNEDPUBKEYNOTMATCH)
        return "TLS (" + mode_text(e.job, e.port) + ") failed: the server's public key " +
               (e.r.serverKeyPin.empty() ? std::string("(not shown)") : escape_server_text(e.r.serverKeyPin)) +
               " is not the pinned one";
    if (e.code == CURLE_USE_SSL_FAILED)
        return "the server on port " + e.port + " does not offer STARTTLS, and the mail is not sent without TLS" +
               (e.port == kImplicitTlsPort ? "; port " + e.port + " usually expects implicit TLS (--tls implicit)" : "");
    if (e.code == CURLE_PEER_FAILED_VERIFICATION || e.code == CURLE_SSL_CACERT_BADFILE ||
        e.code == CURLE_SSL_ISSUER_ERROR)
        return "TLS (" + mode_text(e.job, e.port) + ") failed: the server's certificate was not accepted (" +
               e.libcurlSays + "); use --cacert FILE to trust a private CA";
    std::string line = "TLS handshake (" + mode_text(e.job, e.port) + ") failed: " + e.libcurlSays;
    if (e.job.account.tls == TlsChoice::Implicit && !e.r.sawReply &&
        (e.libcurlSays.find("wrong version number") != std::string::npos ||
         e.libcurlSays.find("packet length too long") != std::string::npos))
        line += "; the server answered in plain text, so port " + e.port + " probably expects STARTTLS (--tls starttls)";
    return line;
}

// The session names the command whose answer was awaited: "DATA" while the message goes, "."
// for the answer to its end.
std::string timeout_text(const Evidence& e)
{
    const std::string seconds = std::to_string(e.job.account.timeout) + " seconds";
    const std::string& command = e.r.command;
    if (!e.r.sawReply)
        return "no greeting from the server within " + seconds +
               (e.job.account.tls == TlsChoice::StartTls
                    ? "; if port " + e.port + " expects implicit TLS (usual for 465), use --tls implicit"
                    : "");
    if (command == ".")
        return "the server did not answer the end of the message within " + seconds;
    if (starts_with_nocase(command, "DATA") && e.r.smtpCode == 354)
        return "the server took no more of the message for " + seconds;
    if (command.empty())
        return "the server did not answer within " + seconds;
    return "the server did not answer " + verb_of(command) + " within " + seconds;
}

std::string refusal_text(const Evidence& e)
{
    const std::string command = escape_server_text(e.r.command);
    if (e.job.allowPartial && e.r.refused.size() > 1 && e.r.refused.size() == e.job.recipients.size())
        return "the server refused all " + std::to_string(e.r.refused.size()) + " recipients; the last, " +
               command.substr(8) + ": " + e.reply;
    if (starts_with_nocase(command, "RCPT TO:"))
        return "the server refused recipient " + command.substr(8) + ": " + e.reply;
    if (starts_with_nocase(command, "MAIL FROM:"))
        return "the server refused sender " + command.substr(10) + ": " + e.reply;
    if (command.empty())
        return "the server refused the connection: " + e.reply;
    if (starts_with_nocase(command, "DATA") || command == ".")
        return "the server refused the message: " + e.reply;
    return "the server replied: " + e.reply;
}

// A dialogue that went wrong without a refusal: an answer out of turn, a reply too large to read,
// or a connection that went away. "" when none of these.
std::string broken_dialogue_text(const Evidence& e)
{
    const std::string& command = e.r.command;
    if (starts_with_nocase(command, "DATA") && e.r.smtpCode > 0 && e.r.smtpCode < 400 && e.r.smtpCode != 354)
        return "the server answered DATA with \"" + e.reply + "\" instead of 354, so the message was not sent";
    if (e.code == CURLE_WEIRD_SERVER_REPLY && !e.reply.empty() && !command.empty())
        return "the server answered " + (command == "." ? std::string("the end of the message") : verb_of(command)) +
               " with an unexpected reply: " + e.reply;
    if (e.libcurlSays.find("Too large response") != std::string::npos)
        return "the server's reply to " + (command.empty() ? std::string("the connection") : verb_of(command)) +
               " is too large to read (" + e.libcurlSays + ")";
    if ((e.code == CURLE_RECV_ERROR || e.code == CURLE_SEND_ERROR || e.code == CURLE_GOT_NOTHING) && e.r.sawReply) {
        if (starts_with_nocase(command, "DATA"))
            return "the server closed the connection in the middle of the message";
        if (command == ".")
            return "the server closed the connection before it answered the end of the message";
        return "the server closed the connection after " +
               (command.empty() ? std::string("its greeting") : verb_of(command));
    }
    return "";
}

// libcurl found no SASL mechanism that both sides know, so it sent no AUTH at all.
std::string no_common_mechanism_text(const Evidence& e, const std::string& authOffer)
{
    const AuthChoice chosen = e.job.account.connect.auth;
    if (chosen != AuthChoice::Auto)
        return std::string("the server does not offer the SASL mechanism ") + auth_choice_name(chosen) + " (" +
               (authOffer.empty() ? std::string("its EHLO reply names none") : "it offers " + escape_server_text(authOffer)) +
               "), so no credential was sent";
    const char* secret = e.job.account.oauth2Token.empty() ? "a password" : "an OAuth2 token";
    const std::string offer = escape_server_text(authOffer);
    return std::string("the server offers no login method that works with ") + secret +
           (offer.empty() ? " (its EHLO reply names no AUTH mechanism)" : " (it offers " + offer + ")");
}

// A login was given, but no AUTH went out: the EHLO reply has no AUTH line (or, when authOffer
// is not empty, one libcurl did not act on). Nothing was sent.
std::string no_authentication_text(const Evidence& e, const std::string& authOffer)
{
    const std::string offer = escape_server_text(authOffer);
    return std::string("the server offers no authentication (") +
           (offer.empty() ? "no AUTH in its EHLO reply" : "no AUTH line libcurl acts on; it offers " + offer) +
           "), and a login for " + quote_for_error(e.job.account.userName) + " was given; nothing was sent";
}

// A line that is no SMTP reply: the start of it, escaped, and what it answered.
std::string not_smtp_text(const Evidence& e)
{
    constexpr std::size_t kShown = 64;
    const std::string& line = e.r.notSmtp;
    const std::string start = escape_server_text(line.substr(0, kShown)) + (line.size() > kShown ? "..." : "");
    const std::string& command = e.r.command;
    return "the server on port " + e.port + " does not speak SMTP: it answered " +
           (command.empty() ? std::string("the connection") : verb_of(escape_server_text(command))) + " with \"" +
           start + "\", which is no SMTP reply";
}

// One line that says what went wrong, in the user's terms, or "" when libcurl's own text is all
// there is to say.
std::string explain(const Evidence& e)
{
    if (!e.r.notSmtp.empty())
        return not_smtp_text(e);
    if (e.r.certificateRefused)
        return "TLS (" + mode_text(e.job, e.port) + ") failed: the server asked for a client certificate and " +
               (e.job.account.connect.clientCert.empty() ? "closed the connection when none was given"
                                                          : "did not accept the one given") +
               " (" + e.libcurlSays + ")";
    if (e.r.tooLarge)
        return "the message (" + std::to_string(e.job.message ? e.job.message->Size() : 0) +
               " bytes) is larger than the server's limit of " + std::to_string(e.r.serverSize) +
               " bytes (SIZE), so it is not sent";
    if (e.r.smtpUtf8Missing)
        return "the server does not announce SMTPUTF8 (RFC 6531), which the address " +
               quote_for_error(e.job.smtpUtf8Address) + " needs for its UTF-8 local part; nothing was sent";
    if (is_tls_failure(e.code))
        return tls_text(e);
    if (e.code == CURLE_OPERATION_TIMEDOUT)
        return timeout_text(e);
    if (e.code == CURLE_LOGIN_DENIED && !e.r.authSent)
        return no_common_mechanism_text(e, e.r.authOffer);
    if (e.r.loginUnused)
        return no_authentication_text(e, e.r.authOffer);
    if (e.r.status == SmtpStatus::LoginRefused) {
        if (e.code != CURLE_LOGIN_DENIED && e.r.smtpCode >= 400)
            return refusal_text(e);
        return "the server refused the login for " + quote_for_error(e.job.account.userName) +
               (e.reply.empty() ? "" : ": " + e.reply);
    }
    if (e.r.smtpCode >= 400 && !e.reply.empty())
        return refusal_text(e);
    const std::string broken = broken_dialogue_text(e);
    if (!broken.empty())
        return broken;
    return e.libcurlSays != curl_easy_strerror(e.code) ? e.libcurlSays : "";
}

FailureKind kind_of(SmtpStatus status)
{
    switch (status) {
    case SmtpStatus::Ok: return FailureKind::None;
    case SmtpStatus::Temporary: return FailureKind::Temporary;
    case SmtpStatus::LoginRefused: return FailureKind::LoginRefused;
    case SmtpStatus::Local: return FailureKind::Local;
    case SmtpStatus::Protocol: return FailureKind::Protocol;
    case SmtpStatus::Permanent: break;
    }
    return FailureKind::Permanent;
}

SmtpOutcome outcome_of(SessionResult& r, const SmtpJob& job)
{
    SmtpOutcome outcome;
    outcome.curlCode = r.curlCode;
    outcome.smtpCode = r.smtpCode;
    if (!r.ok()) {
        outcome.kind = kind_of(r.status);
        outcome.noHandle = r.noHandle;
        outcome.tooLarge = r.tooLarge;
        const CURLcode code = static_cast<CURLcode>(r.curlCode);
        const std::string port = !job.account.port.empty() ? job.account.port : job.account.tls == TlsChoice::Implicit ? kImplicitTlsPort : "25";
        const Evidence evidence{r, code, escape_server_text(!r.errorText.empty() ? r.errorText : curl_easy_strerror(code)),
                                escape_server_text(r.reply), port, job};
        outcome.text = r.status == SmtpStatus::Local ? r.errorText : explain(evidence);
        if (outcome.text.empty())
            outcome.text = std::string("the transfer failed: ") + curl_easy_strerror(code);
    }
    // Moved, not copied: after a delivery nothing may fail.
    outcome.refused = std::move(r.refused);
    return outcome;
}

SessionResult send_on(SmtpSession& session, const SmtpJob& job)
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
    envelope.dsn = job.dsn;
    envelope.smtpUtf8 = !job.smtpUtf8Address.empty();
    SessionResult result = session.Send(envelope, *job.message);
    session.SetProgress(nullptr);
    if (shown && job.progressDone)
        job.progressDone();
    return result;
}

} // namespace

const char* const kImplicitTlsPort = "465";

TlsChoice automatic_tls(const std::string& port)
{
    return port == kImplicitTlsPort ? TlsChoice::Implicit : TlsChoice::StartTls;
}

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

SmtpOutcome smtp_submit(SmtpSession& session, const SmtpJob& job)
{
    session.SetTrace(job.trace);
    if (!job.message) // a check logs in anew, whatever is open
        session.Close();
    SmtpAccount account = job.account; // a copy of our own, wiped after use
    SecretWiper password(account.password), token(account.oauth2Token);
    ConnectSecretsWiper connectSecrets{account.connect};
    SessionResult result = session.Open(account, !job.smtpUtf8Address.empty());
    if (result.ok() && job.message)
        result = send_on(session, job);
    if (result.ok() && !job.message && job.inspect)
        job.inspect(session);
    if (!job.message)
        session.Close(); // QUIT, and the 221 awaited a bounded time
    return outcome_of(result, job);
}

} // namespace qelmail
