// CQelSmtpMail's connection extras (EHLO name, pin, client certificate, TLS floor, proxy, source
// address, Unix socket, SASL mechanism) and the server description.
#include "qelmail/QelSmtpMail.h"

#include "smtp/connect_options.h"
#include "text/mail_text.h"
#include "text/secret_memory.h"

namespace {

// A setter that must not throw: memory running out marks the object instead.
template <class Step>
void stored(bool& outOfMemory, Step&& step) noexcept
{
    try {
        step();
    } catch (...) {
        outOfMemory = true;
    }
}

} // namespace

using namespace qelmail;

void CQelSmtpMail::SetEhloName(const std::string& name) noexcept
{
    stored(m_outOfMemory, [&] { m_ehloName = name; });
}
void CQelSmtpMail::SetTlsPin(const std::string& pin) noexcept
{
    stored(m_outOfMemory, [&] { m_tlsPin = pin; });
}
void CQelSmtpMail::SetClientCertificate(const std::string& certFile, const std::string& keyPem) noexcept
{
    stored(m_outOfMemory, [&] {
        m_clientCert = certFile;
        wipe_secret(m_clientKey);
        m_clientKey = keyPem;
    });
}
void CQelSmtpMail::SetTlsMinimum(const std::string& version) noexcept
{
    stored(m_outOfMemory, [&] { m_tlsMinimum = version; });
}
void CQelSmtpMail::SetProxy(const std::string& url) noexcept
{
    stored(m_outOfMemory, [&] {
        wipe_secret(m_proxy);
        m_proxy = url;
    });
}
void CQelSmtpMail::SetSourceAddress(const std::string& address) noexcept
{
    stored(m_outOfMemory, [&] { m_sourceAddress = address; });
}
void CQelSmtpMail::SetUnixSocket(const std::string& path) noexcept
{
    stored(m_outOfMemory, [&] { m_unixSocket = path; });
}
void CQelSmtpMail::SetAuthMechanism(const std::string& mechanism) noexcept
{
    stored(m_outOfMemory, [&] { m_authMechanism = mechanism; });
}

std::string CQelSmtpMail::ConnectError() const
{
    ConnectOptions o;
    ConnectSecretsWiper wiper{o};
    if (!m_ehloName.empty() && !ehlo_name_error(m_ehloName).empty())
        return ehlo_name_error(m_ehloName);
    if (!m_tlsPin.empty() && !tls_pin_error(m_tlsPin).empty())
        return tls_pin_error(m_tlsPin);
    if (m_clientCert.empty() != m_clientKey.empty())
        return "a client certificate needs both the certificate and its key";
    if (!m_tlsMinimum.empty() && !parse_tls_floor(m_tlsMinimum, o.tlsMin))
        return "lowest TLS version " + quote_for_error(m_tlsMinimum.substr(0, 32)) + " is not 1.2 or 1.3";
    if (!m_sourceAddress.empty() && !source_address_error(m_sourceAddress).empty())
        return source_address_error(m_sourceAddress);
    if (!m_authMechanism.empty() && !parse_auth_choice(m_authMechanism, o.auth))
        return "SASL mechanism " + quote_for_error(m_authMechanism.substr(0, 32)) +
               " is not one of plain, login, xoauth2, oauthbearer, auto";
    const bool tokenMechanism = o.auth == AuthChoice::XOAuth2 || o.auth == AuthChoice::OAuthBearer;
    if (o.auth != AuthChoice::Auto && !m_userName.empty() && tokenMechanism == m_oauth2Token.empty())
        return std::string("SASL mechanism ") + auth_choice_name(o.auth) + " needs " +
               (tokenMechanism ? "an OAuth2 token, not a password" : "a password, not an OAuth2 token");
    std::string error;
    if (!m_proxy.empty() && !(error = set_proxy_url(m_proxy, o)).empty())
        return error;
    if (!m_proxy.empty() && !m_unixSocket.empty())
        return "a proxy and a Unix socket exclude each other";
    return "";
}

// Only called once ConnectError found nothing.
ConnectOptions CQelSmtpMail::ConnectSettings() const
{
    ConnectOptions o;
    o.ehloName = m_ehloName;
    o.tlsPin = m_tlsPin;
    o.clientCert = m_clientCert;
    o.clientKey = m_clientKey;
    if (!m_tlsMinimum.empty())
        parse_tls_floor(m_tlsMinimum, o.tlsMin);
    if (!m_proxy.empty())
        set_proxy_url(m_proxy, o);
    o.sourceAddress = m_sourceAddress;
    o.unixSocket = m_unixSocket;
    if (!m_authMechanism.empty())
        parse_auth_choice(m_authMechanism, o.auth);
    return o;
}

bool CQelSmtpMail::DescribeServer(std::string& report) noexcept
{
    try {
        report.clear();
        return Submit(false, &report);
    } catch (...) {
        return FailInternal();
    }
}
