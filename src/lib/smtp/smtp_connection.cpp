// libcurl's half of an SMTP session: the connect options, the perform under CURLOPT_CONNECT_ONLY,
// and what its result code means.
#include "smtp/smtp_connection.h"
#include "smtp/tls_failure.h"
#include "smtp/trust_store.h"

#include "qelmail/QelSmtpMail.h"

#include <cctype>
#include <cstdlib>

namespace qelmail {

namespace {

struct CurlList {
    curl_slist* list;
    explicit CurlList(curl_slist* l) : list(l) {}
    CurlList(const CurlList&) = delete;
    CurlList& operator=(const CurlList&) = delete;
    ~CurlList() { curl_slist_free_all(list); }
};

long reply_code_of(const std::string& line)
{
    if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
        !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])))
        return 0;
    return std::strtol(line.substr(0, 3).c_str(), nullptr, 10);
}

// What libcurl's result means, from its code, its words and what the server said.
FailureCause cause_of(CURLcode code, const std::string& text, const ConnectDialogue& d, const SmtpAccount& a,
                      long smtpCode)
{
    if (text.find("Too large response") != std::string::npos)
        return FailureCause::ReplyTooLarge;
    if (code == CURLE_USE_SSL_FAILED)
        return FailureCause::NoStartTls;
    if (is_certificate_failure(code))
        return FailureCause::Certificate;
    if (is_tls_failure(code))
        return a.tls == TlsChoice::Implicit && !d.sawReply &&
                       (text.find("wrong version number") != std::string::npos ||
                        text.find("packet length too long") != std::string::npos)
                   ? FailureCause::PlainTextReply
                   : FailureCause::Tls;
    if (code == CURLE_OPERATION_TIMEDOUT)
        return d.sawReply ? FailureCause::Timeout : FailureCause::NoGreeting;
    if (smtpCode >= 400)
        return FailureCause::Refused;
    if (code == CURLE_COULDNT_CONNECT)
        return FailureCause::Unreachable;
    if (code == CURLE_COULDNT_RESOLVE_HOST)
        return FailureCause::NoSuchHost;
    if (code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING)
        return FailureCause::ConnectionLost;
    return FailureCause::Other;
}

// The libcurl options of the connection extras; `caFile`: whether a CA file is set (a pin without
// one is the only check of the server).
void set_connect_extras(CURL* curl, const ConnectOptions& o, bool caFile)
{
    curl_easy_setopt(curl, CURLOPT_SSLVERSION,
                     static_cast<long>(o.tlsMin == TlsFloor::Tls13 ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2));
    if (!o.tlsPin.empty())
        curl_easy_setopt(curl, CURLOPT_PINNEDPUBLICKEY, o.tlsPin.c_str());
    if ((!o.tlsPin.empty() || !o.tlsFingerprint.empty()) && !caFile) {
        // The pinned key or certificate is the whole trust: no CA, so no chain or name to check.
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!o.tlsFingerprint.empty()) // a resumed session shows no certificate to check
        curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    if (!o.crlFile.empty())
        curl_easy_setopt(curl, CURLOPT_CRLFILE, o.crlFile.c_str());
    if (!o.priorities.ciphers.empty())
        curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, o.priorities.ciphers.c_str());
    if (!o.priorities.tls13Ciphers.empty())
        curl_easy_setopt(curl, CURLOPT_TLS13_CIPHERS, o.priorities.tls13Ciphers.c_str());
    if (!o.priorities.groups.empty())
        curl_easy_setopt(curl, CURLOPT_SSL_EC_CURVES, o.priorities.groups.c_str());
    if (!o.clientCert.empty()) {
        curl_easy_setopt(curl, CURLOPT_SSLCERT, o.clientCert.c_str());
        curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
    }
    if (!o.clientKey.empty()) {
        curl_blob key{const_cast<char*>(o.clientKey.data()), o.clientKey.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(curl, CURLOPT_SSLKEY_BLOB, &key);
        curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
    }
    if (!o.proxy.empty()) {
        curl_easy_setopt(curl, CURLOPT_PROXY, o.proxy.c_str());
        if (!o.proxyUser.empty() || !o.proxyPassword.empty()) {
            curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, o.proxyUser.c_str());
            curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, o.proxyPassword.c_str());
        }
        // SMTP through an HTTP proxy is a CONNECT tunnel (RFC 9110 section 9.3.6); its reply
        // headers are the proxy's, not the server's.
        curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
        curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    }
    if (!o.sourceAddress.empty())
        curl_easy_setopt(curl, CURLOPT_INTERFACE, ("host!" + o.sourceAddress).c_str());
    if (!o.unixSocket.empty())
        curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, o.unixSocket.c_str());
    if (o.certificateInfo)
        curl_easy_setopt(curl, CURLOPT_CERTINFO, 1L);
}

} // namespace

bool SmtpAccount::operator==(const SmtpAccount& o) const
{
    return host == o.host && port == o.port && tls == o.tls && caFile == o.caFile && userName == o.userName &&
           password == o.password && oauth2Token == o.oauth2Token && authMechanism == o.authMechanism &&
           connect == o.connect && lmtp == o.lmtp;
}

std::string port_of(const SmtpAccount& a)
{
    // LMTP has no port of its own (RFC 2033 section 5 keeps it off 25): 24, where it is usually served.
    return !a.port.empty() ? a.port : a.lmtp ? "24" : a.tls == TlsChoice::Implicit ? kImplicitTlsPort : "25";
}

void set_connect_options(CURL* curl, const SmtpAccount& a, const std::string& url)
{
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    set_trust_store(curl, a.caFile);
    if (a.tls == TlsChoice::StartTls)
        curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, a.timeout);
    // libcurl counts each reply from the command it answers: the whole reply, not its silences.
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, a.timeout);
    set_connect_extras(curl, a.connect, !a.caFile.empty());
    // Connect, negotiate TLS and say EHLO, then hand the connection over.
    curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
}

namespace {

// LMTP has no scheme of libcurl's: under CURLOPT_CONNECT_ONLY an http:// URL makes the connection
// (a Unix socket, a proxy's tunnel) and sends nothing on it. With a host override the URL names it
// (TLS checks the certificate against it and sends it as SNI) and CURLOPT_CONNECT_TO sends the
// connection to the host itself.
std::string connect_url(const SmtpAccount& account)
{
    const std::string& override = account.connect.hostOverride;
    if (account.lmtp)
        return "http://" + url_host(override.empty() ? account.host : override) + ":" + port_of(account);
    return std::string(account.tls == TlsChoice::Implicit ? "smtps://" : "smtp://") +
           url_host(override.empty() ? account.host : override) + ":" + port_of(account) +
           ehlo_path(account.connect.ehloName);
}

} // namespace

SmtpFailure connect_smtp(CURL* curl, const SmtpAccount& account, const std::function<void(const std::string&)>* trace,
                         SmtpExtensions& extensions, ConnectFacts& facts)
{
    ConnectDialogue dialogue;
    dialogue.trace = trace;
    dialogue.extensions = &extensions;
    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string& override = account.connect.hostOverride;
    const std::string url = connect_url(account);
    set_connect_options(curl, account, url);
    CurlList connectTo(override.empty() ? nullptr
                                        : curl_slist_append(nullptr, ("::" + url_host(account.host) + ":" + port_of(account)).c_str()));
    if (connectTo.list)
        curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo.list);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    // The callbacks always run (they remember replies for the failure line and read the
    // extensions); they trace only when a sink is set.
    watch_connect_dialogue(curl, dialogue);
    dialogue.facts.tls.wantedFingerprint = account.connect.tlsFingerprint;
    dialogue.facts.tls.verifyChain = !account.caFile.empty();
    watch_tls(curl, dialogue.facts.tls);
    const CURLcode res = curl_easy_perform(curl);
    unwatch_connect_dialogue(curl);
    unwatch_tls(curl);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, nullptr);

    facts = std::move(dialogue.facts);
    SmtpFailure f;
    if (res == CURLE_OK)
        return f;
    f.stage = SmtpStage::Connect;
    f.curlCode = res;
    f.command = dialogue.lastCommand;
    f.reply = dialogue.lastReply;
    f.smtpCode = reply_code_of(dialogue.lastReply);
    if (f.smtpCode == 0)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.smtpCode);
    f.detail = errbuf[0] ? errbuf : curl_easy_strerror(res);
    f.cause = cause_of(res, f.detail, dialogue, account, f.smtpCode);
    if (dialogue.notSmtp) { // stopped at the line: libcurl would have waited for a code
        f.cause = FailureCause::NotSmtp;
        f.smtpCode = 0;
        f.detail.clear();
    } else if (res == CURLE_SSL_PINNEDPUBKEYNOTMATCH) {
        f.cause = FailureCause::PinMismatch;
        f.detail = facts.tls.serverKeyPin;
    } else if (facts.tls.fingerprintRefused) {
        f.cause = FailureCause::PinMismatch;
        f.detail = facts.tls.serverFingerprint;
    } else if (f.cause == FailureCause::ConnectionLost && facts.tls.certificateAsked && facts.tls.Done() &&
               !dialogue.replyAfterTls) {
        // Asked for a client certificate, the server dropped the connection once the handshake was
        // done, before a word over TLS: it refused the certificate (or its absence), for good.
        f.cause = FailureCause::CertificateRefused;
    }
    f.kind = kind_of(f, account.host);
    return f;
}

} // namespace qelmail
