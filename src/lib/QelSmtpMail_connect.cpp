// CQelSmtpMail's delivery settings: the connection extras (EHLO name, pin, fingerprint, CRL, TLS
// priorities, host override, client certificate, TLS floor, proxy, source address, Unix socket,
// SASL mechanism) with their one check and the transport's options, and the setters of the TLS mode, CA file, timeout, token, trace, progress,
// diagnostics and partial delivery.
#include "qelmail/QelSmtpMail.h"

#include "mail_connect.h"
#include "mail_impl.h"
#include "smtp/smtp_auth.h"
#include "smtp/tls_facts.h"
#include "text/mail_text.h"
#include "text/secret_memory.h"

#include <utility>

namespace qelmail {

std::string connect_request_error(const ConnectRequest& r, const std::string& userName, bool token)
{
    ConnectOptions o;
    ConnectSecretsWiper wiper{o};
    std::string error;
    if (!r.ehloName.empty() && !ehlo_name_error(r.ehloName).empty())
        return ehlo_name_error(r.ehloName);
    if (!r.tlsPin.empty() && !tls_pin_error(r.tlsPin).empty())
        return tls_pin_error(r.tlsPin);
    if (!r.tlsFingerprint.empty() && !tls_fingerprint_error(r.tlsFingerprint).empty())
        return tls_fingerprint_error(r.tlsFingerprint);
    if (!r.tlsFingerprint.empty() && !curl_uses_our_openssl())
        return "a TLS certificate fingerprint needs libcurl built on the OpenSSL this library uses";
    TlsPriorities priorities;
    if (!r.tlsPriorities.empty() && !(error = split_tls_priorities(r.tlsPriorities, priorities)).empty())
        return error;
    if (!r.tlsHostOverride.empty() && !tls_host_override_error(r.tlsHostOverride).empty())
        return tls_host_override_error(r.tlsHostOverride);
    if (r.clientCert.empty() != r.clientKey.empty())
        return "a client certificate needs both the certificate and its key";
    if (!r.tlsMinimum.empty() && !parse_tls_floor(r.tlsMinimum, o.tlsMin))
        return "lowest TLS version " + quote_for_error(r.tlsMinimum.substr(0, 32)) + " is not 1.2 or 1.3";
    if (!r.sourceAddress.empty() && !source_address_error(r.sourceAddress).empty())
        return source_address_error(r.sourceAddress);
    std::string mechanism;
    if (!r.authMechanism.empty() && !parse_auth_choice(r.authMechanism, mechanism))
        return "SASL mechanism " + quote_for_error(r.authMechanism.substr(0, 32)) + " is not one of " +
               auth_choice_list();
    const bool tokenMechanism = is_token_mechanism(mechanism);
    if (!mechanism.empty() && !is_secretless_mechanism(mechanism) && !userName.empty() && tokenMechanism != token)
        return "SASL mechanism " + mechanism + " needs " +
               (tokenMechanism ? "an OAuth2 token, not a password" : "a password, not an OAuth2 token");
    if (!r.proxy.empty() && !(error = set_proxy_url(r.proxy, o)).empty())
        return error;
    if (!r.proxy.empty() && !r.unixSocket.empty())
        return "a proxy and a Unix socket exclude each other";
    return "";
}

ConnectOptions connect_options_of(const ConnectRequest& r)
{
    ConnectOptions o;
    o.ehloName = r.ehloName;
    o.tlsPin = r.tlsPin;
    o.clientCert = r.clientCert;
    o.clientKey = r.clientKey;
    if (!r.tlsMinimum.empty())
        parse_tls_floor(r.tlsMinimum, o.tlsMin);
    if (!r.proxy.empty())
        set_proxy_url(r.proxy, o);
    o.sourceAddress = r.sourceAddress;
    o.unixSocket = r.unixSocket;
    o.tlsFingerprint = normalized_fingerprint(r.tlsFingerprint);
    o.crlFile = r.crlFile;
    if (!r.tlsPriorities.empty())
        split_tls_priorities(r.tlsPriorities, o.priorities);
    o.hostOverride = r.tlsHostOverride;
    return o;
}

std::string auth_mechanism_of(const ConnectRequest& r)
{
    std::string mechanism;
    return !r.authMechanism.empty() && parse_auth_choice(r.authMechanism, mechanism) ? mechanism : "";
}

void wipe_connect_request(ConnectRequest& r) noexcept
{
    wipe_secret(r.clientKey);
    wipe_secret(r.proxy);
}

} // namespace qelmail

using qelmail::ConnectRequest;
using qelmail::MailImpl;
using qelmail::fill;

void CQelSmtpMail::SetEhloName(const std::string& name) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.connect.ehloName = name; });
}
void CQelSmtpMail::SetTlsPin(const std::string& pin) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.connect.tlsPin = pin; });
}
void CQelSmtpMail::SetTlsFingerprint(const std::string& fingerprint) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.connect.tlsFingerprint = fingerprint; });
}
void CQelSmtpMail::SetTlsCrlFile(const std::string& path) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.connect.crlFile = path; });
}
void CQelSmtpMail::SetTlsPriorities(const std::string& priorities) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.connect.tlsPriorities = priorities; });
}
void CQelSmtpMail::SetTlsHostOverride(const std::string& name) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.connect.tlsHostOverride = name; });
}
void CQelSmtpMail::SetClientCertificate(const std::string& certFile, const std::string& keyPem) noexcept
{
    fill(m_impl, [&](MailImpl& m) {
        ConnectRequest& r = m.connect;
        r.clientCert = certFile;
        qelmail::wipe_secret(r.clientKey);
        r.clientKey = keyPem;
    });
}
void CQelSmtpMail::SetTlsMinimum(const std::string& version) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.connect.tlsMinimum = version; });
}
void CQelSmtpMail::SetProxy(const std::string& url) noexcept
{
    fill(m_impl, [&](MailImpl& m) {
        ConnectRequest& r = m.connect;
        qelmail::wipe_secret(r.proxy);
        r.proxy = url;
    });
}
void CQelSmtpMail::SetSourceAddress(const std::string& address) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.connect.sourceAddress = address; });
}
void CQelSmtpMail::SetUnixSocket(const std::string& path) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.connect.unixSocket = path; });
}
void CQelSmtpMail::SetProtocol(Protocol protocol) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.protocol = protocol; });
}
void CQelSmtpMail::SetAuthMechanism(const std::string& mechanism) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.connect.authMechanism = mechanism; });
}

// --- The other delivery settings.

CQelSmtpMail::TlsMode CQelSmtpMail::EffectiveTlsMode(TlsMode mode, const std::string& port) noexcept
{
    if (mode != TlsMode::Auto)
        return mode;
    return port == qelmail::kImplicitTlsPort ? TlsMode::Implicit : TlsMode::StartTls;
}

CQelSmtpMail::TlsMode CQelSmtpMail::EffectiveTlsMode(TlsMode mode, const std::string& port, Protocol protocol) noexcept
{
    return protocol == Protocol::Lmtp && mode == TlsMode::Auto ? TlsMode::None : EffectiveTlsMode(mode, port);
}

void CQelSmtpMail::SetTlsMode(TlsMode mode) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.tlsMode = mode; });
}
void CQelSmtpMail::SetCaFile(const std::string& path) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.caFile = path; });
}
void CQelSmtpMail::SetTrace(bool on) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.trace = on; });
}
void CQelSmtpMail::SetTimeout(long seconds) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.timeout = seconds; });
}
void CQelSmtpMail::SetOAuth2Token(const std::string& token) noexcept
{
    fill(m_impl, [&](MailImpl& m) {
        qelmail::wipe_secret(m.oauth2Token);
        m.oauth2Token = token;
    });
}
void CQelSmtpMail::SetOAuth2TokenSource(OAuth2TokenSource source) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.tokenSource = std::move(source); });
}
void CQelSmtpMail::SetProgress(bool on) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.progress = on; });
}
void CQelSmtpMail::SetDiagnostics(bool on) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.diagnostics = on; });
}
void CQelSmtpMail::SetAllowPartialDelivery(bool on) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.allowPartial = on; });
}

void CQelSmtpMail::SetAllowBinaryMime(bool on) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.allowBinaryMime = on; });
}

void CQelSmtpMail::SetLastOnConnection(bool on) noexcept
{
    if (m_impl)
        m_impl->lastOnConnection = on;
}

void CQelSmtpMail::SetEndOfDataNotice(std::function<void()> notice) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.endOfDataNotice = std::move(notice); });
}
