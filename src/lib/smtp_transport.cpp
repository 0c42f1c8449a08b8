#include "smtp_transport.h"

#include "mail_text.h"

#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace qelmail {

namespace {

// What the dialogue has shown so far, gathered from libcurl's debug callback whether or not the
// trace is printed: it names the refused recipient and tells a TLS mix-up from a silent server.
struct Dialogue {
    const std::function<void(const std::string&)>* trace = nullptr; // null or empty: no trace
    bool secretNext = false;  // the server sent a 334 challenge: the client's answer is a credential
    bool sawReply = false;    // any reply at all, the greeting included
    bool quitSent = false;    // libcurl said QUIT on its way out: what follows explains nothing
    std::string lastCommand;  // verb and argument of the last command, credentials never kept
    std::string lastReply;    // the last reply line
    std::string partialIn;
    std::string reply;        // the reply being read: its lines joined, one code in front
    // libcurl sends one RCPT TO per recipient, in the job's order, each after the reply to the one
    // before (no pipelining), so the n-th RCPT reply is about recipients[n - 1].
    const std::vector<std::string>* recipients = nullptr;
    std::size_t rcptSent = 0;
    std::vector<std::pair<std::string, std::string>> refused;
    int greetings = 0;        // EHLO (or HELO) commands sent so far
};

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

std::string strip_line_end(std::string line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

// A client line as it may be shown: AUTH arguments and answers to 334 challenges are credentials
// (user names, passwords, tokens, or their Base64 forms).
std::string redact_command(Dialogue& d, const std::string& line)
{
    if (d.secretNext) {
        d.secretNext = false;
        return "<redacted>";
    }
    if (starts_with_nocase(line, "AUTH ")) {
        const std::size_t space = line.find(' ', 5);
        return space == std::string::npos ? line : line.substr(0, space) + " <redacted>";
    }
    return line;
}

void show(const Dialogue& d, const std::string& line)
{
    if (d.trace && *d.trace)
        (*d.trace)(line);
}

// A whole reply has come in; a refusal of RCPT TO is remembered with its recipient.
void on_reply(Dialogue& d)
{
    // libcurl takes a recipient as accepted on a 2xx reply only.
    const bool accepted = !d.reply.empty() && d.reply[0] == '2';
    if (!accepted && !d.quitSent && starts_with_nocase(d.lastCommand, "RCPT TO:") && d.rcptSent > 0) {
        const bool known = d.recipients && d.rcptSent <= d.recipients->size();
        d.refused.emplace_back(known ? (*d.recipients)[d.rcptSent - 1] : d.lastCommand.substr(8), d.reply);
    }
    d.reply.clear();
}

void on_reply_line(Dialogue& d, const std::string& line)
{
    d.sawReply = true;
    // The 221 that answers the QUIT libcurl sends after a refusal must not hide the refusal.
    if (!d.quitSent)
        d.lastReply = line;
    // A reply of several lines (RFC 5321 section 4.2.1) is kept as one: the code, then the text of
    // each line. Its last line has a space (or nothing) after the code.
    const bool last = line.size() <= 3 || line[3] != '-';
    if (d.reply.empty())
        d.reply = line.size() > 3 ? line.substr(0, 3) + " " + line.substr(4) : line;
    else if (line.size() > 4)
        d.reply += " " + line.substr(4);
    // A 334 asks for a credential.
    if (last && line.compare(0, 3, "334") == 0)
        d.secretNext = true;
    show(d, "< " + line);
    if (last)
        on_reply(d);
}

void on_debug(Dialogue& d, curl_infotype type, char* data, std::size_t size)
{
    switch (type) {
    case CURLINFO_TEXT:
        show(d, "* " + strip_line_end(std::string(data, size)));
        break;
    case CURLINFO_HEADER_IN: {
        d.partialIn.append(data, size);
        std::size_t end;
        while ((end = d.partialIn.find('\n')) != std::string::npos) {
            on_reply_line(d, strip_line_end(d.partialIn.substr(0, end)));
            d.partialIn.erase(0, end + 1);
        }
        break;
    }
    case CURLINFO_HEADER_OUT: {
        std::string chunk(data, size);
        std::size_t start = 0;
        while (start < chunk.size()) {
            std::size_t end = chunk.find('\n', start);
            if (end == std::string::npos)
                end = chunk.size();
            const std::string shown = redact_command(d, strip_line_end(chunk.substr(start, end - start)));
            if (starts_with_nocase(shown, "EHLO") || starts_with_nocase(shown, "HELO"))
                ++d.greetings;
            if (starts_with_nocase(shown, "QUIT"))
                d.quitSent = true;
            else if (!d.quitSent)
                d.lastCommand = shown;
            if (starts_with_nocase(shown, "RCPT TO:"))
                ++d.rcptSent;
            show(d, "> " + shown);
            start = end + 1;
        }
        break;
    }
    default: // message data and TLS records are never shown
        break;
    }
}

// No exception may cross libcurl's C frames: should memory run out here, the line is lost, and
// the transfer goes on.
int debug_callback(CURL*, curl_infotype type, char* data, std::size_t size, void* user) noexcept
{
    try {
        on_debug(*static_cast<Dialogue*>(user), type, data, size);
    } catch (...) {
    }
    return 0;
}

// The service extensions of the EHLO reply that MAIL follows (after STARTTLS, the second one).
// Reply lines reach libcurl's header callback one by one, after the debug callback has seen the
// command they answer; returning 0 there stops the dialogue before the next command goes out.
struct Extensions {
    const Dialogue* dialogue = nullptr;
    int lastGreeting = 1;  // the EHLO whose reply counts: 2 when STARTTLS comes between
    bool needSmtpUtf8 = false;
    bool smtpUtf8 = false; // announced
    bool stopped = false;  // the dialogue was stopped for want of SMTPUTF8
};

// "250-KEYWORD" or "250 KEYWORD", alone or with parameters after a space (RFC 5321 section 4.1.1.1).
bool is_keyword_line(const char* line, std::size_t length, const char* keyword) noexcept
{
    const std::size_t n = std::strlen(keyword);
    if (length < 4 + n || (length > 4 + n && line[4 + n] != ' '))
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(line[4 + i])) != keyword[i])
            return false;
    return true;
}

// Allocates nothing, so that no exception can cross libcurl's C frames.
std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) noexcept
{
    Extensions& e = *static_cast<Extensions*>(user);
    const std::size_t n = size * count;
    std::size_t length = n;
    while (length && (data[length - 1] == '\n' || data[length - 1] == '\r'))
        --length;
    const Dialogue& d = *e.dialogue;
    const bool greeting = starts_with_nocase(d.lastCommand, "EHLO") || starts_with_nocase(d.lastCommand, "HELO");
    if (!greeting || d.greetings < e.lastGreeting || length < 3 || std::strncmp(data, "250", 3) != 0)
        return n;
    if (is_keyword_line(data, length, "SMTPUTF8"))
        e.smtpUtf8 = true;
    const bool lastLine = length == 3 || data[3] == ' ';
    if (lastLine && e.needSmtpUtf8 && !e.smtpUtf8) {
        e.stopped = true;
        return 0;
    }
    return n;
}

struct Progress {
    const SmtpJob* job = nullptr;
    bool shown = false;
    curl_off_t lastNow = -1;
    std::chrono::steady_clock::time_point lastMove;
    bool stalled = false;
};

// Called about once a second. libcurl's own low-speed check averages over a window of several
// seconds, so a server that stops reading the message is noticed here instead: once the upload has
// begun, no byte taken for `timeout` seconds ends the transfer. The dialogue before DATA is bounded
// by the reply timeout alone.
int progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) noexcept
{
    Progress& p = *static_cast<Progress*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (ulnow != p.lastNow) {
        p.lastNow = ulnow;
        p.lastMove = now;
    } else if (ulnow > 0 && ulnow < ultotal && now - p.lastMove >= std::chrono::seconds(p.job->timeout)) {
        p.stalled = true;
        return 1;
    }
    if (p.job->progress && ultotal > 0) {
        try {
            p.job->progress(static_cast<long long>(ulnow), static_cast<long long>(ultotal));
        } catch (...) { // a sink that fails shows nothing; the transfer goes on
        }
        p.shown = true;
    }
    return 0;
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

// One line that says what went wrong, in the user's terms, or "" when libcurl's own text is all
// there is to say.
std::string explain(CURLcode code, const char* errbuf, const Dialogue& d, const SmtpJob& job, long smtpCode)
{
    const std::string port = !job.port.empty() ? job.port : job.tls == TlsChoice::Implicit ? kImplicitTlsPort : "25";
    const std::string libcurlSays = errbuf[0] ? errbuf : curl_easy_strerror(code);
    if (code == CURLE_USE_SSL_FAILED)
        return "the server on port " + port + " does not offer STARTTLS, and the mail is not sent without TLS" +
               (port == kImplicitTlsPort ? "; port " + port + " usually expects implicit TLS (--tls implicit)" : "");
    if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE || code == CURLE_SSL_ISSUER_ERROR)
        return "TLS (" + mode_text(job, port) + ") failed: the server's certificate was not accepted (" + libcurlSays +
               "); use --cacert FILE to trust a private CA";
    if (is_tls_failure(code)) {
        std::string line = "TLS handshake (" + mode_text(job, port) + ") failed: " + libcurlSays;
        if (job.tls == TlsChoice::Implicit && d.sawReply == false &&
            (libcurlSays.find("wrong version number") != std::string::npos ||
             libcurlSays.find("packet length too long") != std::string::npos))
            line += "; the server answered in plain text, so port " + port +
                    " probably expects STARTTLS (--tls starttls)";
        return line;
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
        std::string line = "the server did not answer within " + std::to_string(job.timeout) + " seconds";
        if (starts_with_nocase(d.lastCommand, "DATA") && d.lastReply.compare(0, 3, "354") == 0)
            line = "the server took no more of the message for " + std::to_string(job.timeout) + " seconds";
        if (!d.sawReply) {
            line = "no greeting from the server within " + std::to_string(job.timeout) + " seconds";
            if (job.tls == TlsChoice::StartTls)
                line += "; if port " + port + " expects implicit TLS (usual for 465), use --tls implicit";
        }
        return line;
    }
    if (code == CURLE_LOGIN_DENIED)
        return "the server refused the login for " + quote_for_error(job.userName) +
               (d.lastReply.empty() ? "" : ": " + d.lastReply);
    if (smtpCode >= 400 && !d.lastReply.empty()) {
        if (job.allowPartial && d.refused.size() > 1 && d.refused.size() == job.recipients.size())
            return "the server refused all " + std::to_string(d.refused.size()) + " recipients; the last, " +
                   d.lastCommand.substr(8) + ": " + d.lastReply;
        if (starts_with_nocase(d.lastCommand, "RCPT TO:"))
            return "the server refused recipient " + d.lastCommand.substr(8) + ": " + d.lastReply;
        if (starts_with_nocase(d.lastCommand, "MAIL FROM:"))
            return "the server refused sender " + d.lastCommand.substr(10) + ": " + d.lastReply;
        if (d.lastCommand.empty())
            return "the server refused the connection: " + d.lastReply;
        if (starts_with_nocase(d.lastCommand, "DATA") || d.lastCommand == ".")
            return "the server refused the message: " + d.lastReply;
        return "the server replied: " + d.lastReply;
    }
    if ((code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING) && d.sawReply) {
        if (starts_with_nocase(d.lastCommand, "DATA"))
            return "the server closed the connection in the middle of the message";
        return "the server closed the connection after " +
               (d.lastCommand.empty() ? std::string("its greeting") : d.lastCommand.substr(0, d.lastCommand.find(' ')));
    }
    if (errbuf[0] && libcurlSays != curl_easy_strerror(code))
        return libcurlSays;
    return "";
}

// libcurl says only that a name did not resolve. Asking the resolver once more tells a name that
// does not exist (permanent) from a resolver that could not answer now (EAI_AGAIN: temporary).
bool resolver_failed_for_now(const std::string& host)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (found)
        freeaddrinfo(found);
    return rc == EAI_AGAIN;
}

// The one classification of a failed transfer.
FailureKind classify(CURLcode code, long smtpCode, const std::string& host)
{
    if (code == CURLE_LOGIN_DENIED || smtpCode == 530 || smtpCode == 534 || smtpCode == 535)
        return FailureKind::LoginRefused;
    if (code == CURLE_OPERATION_TIMEDOUT || (smtpCode >= 400 && smtpCode < 500))
        return FailureKind::Temporary;
    // Nothing listening (refused) or no route to the host (unreachable): a server that restarts, a
    // network that comes back. libcurl reports both, and a connect timeout, as COULDNT_CONNECT.
    if (code == CURLE_COULDNT_CONNECT)
        return FailureKind::Temporary;
    if (code == CURLE_COULDNT_RESOLVE_HOST)
        return resolver_failed_for_now(host) ? FailureKind::Temporary : FailureKind::Permanent;
    // The connection went away in the middle of the dialogue without a refusal: worth a retry.
    if (smtpCode < 400 && (code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING))
        return FailureKind::Temporary;
    return FailureKind::Permanent;
}

struct CurlCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;
using CurlList = std::unique_ptr<curl_slist, SlistFree>;

// What one transfer needs to stay alive while libcurl runs it.
struct Transfer {
    Dialogue dialogue;
    Extensions extensions;
    Progress progress;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CurlList recipients;
    std::string url;
    UploadSource source{nullptr, 0};
};

void set_connection_options(CURL* curl, const SmtpJob& job, Transfer& t)
{
    t.url = std::string(job.tls == TlsChoice::Implicit ? "smtps://" : "smtp://") + job.host +
            (job.port.empty() ? "" : ":" + job.port);
    if (!job.userName.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, job.userName.c_str());
        if (!job.oauth2Token.empty())
            curl_easy_setopt(curl, CURLOPT_XOAUTH2_BEARER, job.oauth2Token.c_str());
        else
            curl_easy_setopt(curl, CURLOPT_PASSWORD, job.password.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!job.caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, job.caFile.c_str());
    if (job.tls == TlsChoice::StartTls)
        curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A server that stops answering must not hang the program: bound the connect, every wait for a
    // reply, and any stretch of the upload that moves less than one byte a second.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, job.timeout);
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, job.timeout);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, job.timeout);
    // The debug callback always runs (it remembers replies for the failure line); it shows lines
    // only with a trace sink.
    t.dialogue.trace = &job.trace;
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, debug_callback);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &t.dialogue);
}

void set_upload_options(CURL* curl, const SmtpJob& job, Transfer& t)
{
    for (const std::string& r : job.recipients)
        t.recipients.reset(curl_slist_append(t.recipients.release(), r.c_str()));
    t.source = UploadSource{job.message, 0};
    t.dialogue.recipients = &job.recipients;
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, job.sender.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, t.recipients.get());
    // libcurl 7.69 to 8.1 spell it with three L (8.2 adds CURLOPT_MAIL_RCPT_ALLOWFAILS and keeps
    // this name). With it, libcurl goes on past a refused RCPT TO and sends DATA when at least one
    // recipient was accepted; with every recipient refused it fails as before.
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT_ALLLOWFAILS, job.allowPartial ? 1L : 0L);
    // For an SMTP upload libcurl passes no server reply to the write callback even with this on
    // (checked: standard output stays empty), so it is kept as the classic option set has it.
    curl_easy_setopt(curl, CURLOPT_HEADER, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, upload_read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &t.source);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    // Announced as SIZE= (RFC 1870), so that a server with a limit refuses before the upload.
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(job.message->size()));
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    // libcurl 7.88 itself adds SMTPUTF8 to MAIL FROM when the server announced it and an envelope
    // address is not ASCII; the header callback stops the dialogue when it did not.
    t.extensions.dialogue = &t.dialogue;
    t.extensions.lastGreeting = job.tls == TlsChoice::StartTls ? 2 : 1;
    t.extensions.needSmtpUtf8 = !job.smtpUtf8Address.empty();
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_callback);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t.extensions);
    t.progress.job = &job;
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress_callback);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t.progress);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

SmtpOutcome outcome_of(CURL* curl, CURLcode res, const SmtpJob& job, Transfer& t)
{
    SmtpOutcome outcome;
    long responseCode = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &responseCode);
    const std::string& last = t.dialogue.lastReply;
    if (last.size() >= 3 && std::isdigit(static_cast<unsigned char>(last[0])))
        responseCode = std::stol(last.substr(0, 3));
    outcome.curlCode = res;
    outcome.smtpCode = responseCode;
    if (t.extensions.stopped) {
        // Not libcurl's failure and not the server's refusal: no codes.
        outcome.curlCode = 0;
        outcome.smtpCode = 0;
        outcome.kind = FailureKind::Permanent;
        outcome.text = "the server does not announce SMTPUTF8 (RFC 6531), which the address " +
                       quote_for_error(job.smtpUtf8Address) + " needs for its UTF-8 local part; nothing was sent";
    } else if (res != CURLE_OK) {
        outcome.kind = classify(res, responseCode, job.host);
        outcome.text = explain(res, t.errbuf, t.dialogue, job, responseCode);
        if (outcome.text.empty())
            outcome.text = std::string("the transfer failed: ") + curl_easy_strerror(res);
    }
    // Moved, not copied: after a delivery nothing may fail.
    outcome.refused = std::move(t.dialogue.refused);
    return outcome;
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

namespace {

// curl_global_init must not run in two threads at once, nor beside other libcurl calls; the first
// transfer of the process runs it, once, and every later one waits for it. The library never calls
// curl_global_cleanup: an embedder may go on using libcurl.
CURLcode curl_ready()
{
    static std::once_flag once;
    static CURLcode result = CURLE_FAILED_INIT;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

} // namespace

SmtpOutcome smtp_submit(const SmtpJob& job)
{
    const CURLcode ready = curl_ready();
    CurlHandle curl(ready == CURLE_OK ? curl_easy_init() : nullptr);
    if (!curl) {
        SmtpOutcome outcome;
        outcome.kind = FailureKind::Permanent;
        outcome.noHandle = true;
        outcome.curlCode = ready;
        outcome.text = ready == CURLE_OK ? "libcurl could not create a handle"
                                         : std::string("libcurl could not be set up: ") + curl_easy_strerror(ready);
        return outcome;
    }
    Transfer t;
    set_connection_options(curl.get(), job, t);
    if (job.message)
        set_upload_options(curl.get(), job, t);
    else // connect, negotiate TLS and authenticate, then stop; cleanup says QUIT
        curl_easy_setopt(curl.get(), CURLOPT_CONNECT_ONLY, 1L);

    CURLcode res = curl_easy_perform(curl.get());
    if (res == CURLE_ABORTED_BY_CALLBACK && t.progress.stalled)
        res = CURLE_OPERATION_TIMEDOUT;
    if (t.progress.shown && job.progressDone)
        job.progressDone();
    SmtpOutcome outcome = outcome_of(curl.get(), res, job, t);
    curl.reset(); // QUIT goes out here, before the outcome is handed back
    return outcome;
}

} // namespace qelmail
