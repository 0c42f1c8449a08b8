#include "smtp_transport.h"

#include "mail_text.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <utility>

namespace qelmail {

namespace {

bool starts_with_nocase(const std::string& text, const char* prefix)
{
    const std::size_t n = std::strlen(prefix);
    if (text.size() < n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

std::string mode_text(const SmtpJob& job, const std::string& port)
{
    const char* mode = job.tls == TlsChoice::Implicit ? "implicit TLS" : job.tls == TlsChoice::StartTls ? "STARTTLS" : "no TLS";
    return std::string(mode) + " on port " + port;
}

bool is_tls_failure(CURLcode code)
{
    return code == CURLE_SSL_CONNECT_ERROR || code == CURLE_PEER_FAILED_VERIFICATION ||
           code == CURLE_SSL_CERTPROBLEM || code == CURLE_SSL_CIPHER || code == CURLE_SSL_CACERT_BADFILE ||
           code == CURLE_USE_SSL_FAILED || code == CURLE_SSL_ISSUER_ERROR;
}

// A 4xx or 5xx reply, named by the command it answered.
std::string explain_refusal(const SessionResult& r, const SmtpJob& job)
{
    if (job.allowPartial && r.refused.size() > 1 && r.refused.size() == job.recipients.size())
        return "the server refused all " + std::to_string(r.refused.size()) + " recipients; the last, " +
               r.command.substr(8) + ": " + r.reply;
    if (starts_with_nocase(r.command, "RCPT TO:"))
        return "the server refused recipient " + r.command.substr(8) + ": " + r.reply;
    if (starts_with_nocase(r.command, "MAIL FROM:"))
        return "the server refused sender " + r.command.substr(10) + ": " + r.reply;
    if (r.command.empty())
        return "the server refused the connection: " + r.reply;
    if (starts_with_nocase(r.command, "DATA") || r.command == ".")
        return "the server refused the message: " + r.reply;
    return "the server replied: " + r.reply;
}

// One line that says what went wrong, in the user's terms, or "" when libcurl's own text is all
// there is to say.
std::string explain(const SessionResult& r, const SmtpJob& job)
{
    const CURLcode code = static_cast<CURLcode>(r.curlCode);
    const long smtpCode = r.smtpCode;
    const std::string port = !job.port.empty() ? job.port : job.tls == TlsChoice::Implicit ? kImplicitTlsPort : "25";
    const std::string libcurlSays = !r.errorText.empty() ? r.errorText : curl_easy_strerror(code);
    if (code == CURLE_USE_SSL_FAILED)
        return "the server on port " + port + " does not offer STARTTLS, and the mail is not sent without TLS" +
               (port == kImplicitTlsPort ? "; port " + port + " usually expects implicit TLS (--tls implicit)" : "");
    if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE || code == CURLE_SSL_ISSUER_ERROR)
        return "TLS (" + mode_text(job, port) + ") failed: the server's certificate was not accepted (" + libcurlSays +
               "); use --cacert FILE to trust a private CA";
    if (is_tls_failure(code)) {
        std::string line = "TLS handshake (" + mode_text(job, port) + ") failed: " + libcurlSays;
        if (job.tls == TlsChoice::Implicit && r.sawReply == false &&
            (libcurlSays.find("wrong version number") != std::string::npos ||
             libcurlSays.find("packet length too long") != std::string::npos))
            line += "; the server answered in plain text, so port " + port +
                    " probably expects STARTTLS (--tls starttls)";
        return line;
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
        std::string line = "the server did not answer within " + std::to_string(job.timeout) + " seconds";
        if (starts_with_nocase(r.command, "DATA") && r.reply.compare(0, 3, "354") == 0)
            line = "the server took no more of the message for " + std::to_string(job.timeout) + " seconds";
        if (!r.sawReply) {
            line = "no greeting from the server within " + std::to_string(job.timeout) + " seconds";
            if (job.tls == TlsChoice::StartTls)
                line += "; if port " + port + " expects implicit TLS (usual for 465), use --tls implicit";
        }
        return line;
    }
    if (code == CURLE_LOGIN_DENIED)
        return "the server refused the login for " + quote_for_error(job.userName) +
               (r.reply.empty() ? "" : ": " + r.reply);
    if (smtpCode >= 400 && !r.reply.empty())
        return explain_refusal(r, job);
    const std::string verb = r.command == "." ? "the end of the message" : r.command.substr(0, r.command.find(' '));
    if ((code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING) && r.sawReply) {
        if (starts_with_nocase(r.command, "DATA"))
            return "the server closed the connection in the middle of the message";
        return "the server closed the connection after " + (r.command.empty() ? std::string("its greeting") : verb);
    }
    if (code == CURLE_WEIRD_SERVER_REPLY && !r.reply.empty() && !r.command.empty())
        return "the server answered " + verb + " with an unexpected reply: " + r.reply;
    if (!r.errorText.empty() && libcurlSays != curl_easy_strerror(code))
        return libcurlSays;
    return "";
}

FailureKind kind_of(SmtpStatus status)
{
    switch (status) {
    case SmtpStatus::Ok: return FailureKind::None;
    case SmtpStatus::Temporary: return FailureKind::Temporary;
    case SmtpStatus::LoginRefused: return FailureKind::LoginRefused;
    case SmtpStatus::Local: return FailureKind::Local;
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
        outcome.text = r.status == SmtpStatus::Local ? r.errorText : explain(r, job);
        if (outcome.text.empty())
            outcome.text = std::string("the transfer failed: ") + curl_easy_strerror(static_cast<CURLcode>(r.curlCode));
    }
    // Moved, not copied: after a delivery nothing may fail.
    outcome.refused = std::move(r.refused);
    return outcome;
}

SmtpAccount account_of(const SmtpJob& job)
{
    SmtpAccount a;
    a.host = job.host;
    a.port = job.port;
    a.tls = job.tls;
    a.caFile = job.caFile;
    a.userName = job.userName;
    a.password = job.password;
    a.oauth2Token = job.oauth2Token;
    a.timeout = job.timeout;
    return a;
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
    SessionResult result = session.Open(account_of(job));
    if (result.ok() && job.message) {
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
        result = session.Send(envelope, *job.message);
        session.SetProgress(nullptr);
        if (shown && job.progressDone)
            job.progressDone();
    }
    if (!job.message)
        session.Close();
    return outcome_of(result, job);
}

} // namespace qelmail
