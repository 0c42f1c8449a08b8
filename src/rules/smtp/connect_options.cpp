// The connection's extra settings and their checks (libcurl's URL parser reads a proxy URL); the
// libcurl options they become are set where the connection is made (smtp/smtp_connection).
#include "smtp/connect_options.h"

#include "text/ascii.h"
#include "text/mail_text.h"
#include "text/secret_memory.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>
#include <cstring>
#include <memory>

namespace qelmail {

namespace {

bool is_ipv4(const std::string& text)
{
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool is_ipv6(const std::string& text)
{
    in6_addr a{};
    return inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

// RFC 5321 section 4.1.2: sub-domain = Let-dig [Ldh-str], at most 63 octets (RFC 1035).
bool is_domain(const std::string& text)
{
    if (text.empty() || text.size() > 253)
        return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string label = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (const char ch : label)
            if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-')
                return false;
        if (dot == std::string::npos)
            return true;
        start = dot + 1;
    }
}

// RFC 5321 section 4.1.3: "[" IPv4 "]" or "[IPv6:" IPv6 "]".
bool is_address_literal(const std::string& text)
{
    if (text.size() < 3 || text.front() != '[' || text.back() != ']')
        return false;
    const std::string inner = text.substr(1, text.size() - 2);
    if (inner.compare(0, 5, "IPv6:") == 0)
        return is_ipv6(inner.substr(5));
    return is_ipv4(inner);
}

bool is_base64_sha256(const std::string& text)
{
    // 32 bytes: 43 Base64 characters and one '='.
    if (text.size() != 44 || text[43] != '=')
        return false;
    for (std::size_t i = 0; i < 43; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '/')
            return false;
    }
    return true;
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of a parsed URL, "" when it has none.
std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0)
{
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text)
        return "";
    std::string value(text);
    if (part == CURLUPART_PASSWORD || part == CURLUPART_USER)
        std::memset(text, 0, std::strlen(text));
    curl_free(text);
    return value;
}

// The hex digits of `text` after its prefix, colons dropped; false when anything else is there
// or a colon does not stand between two pairs.
bool digest_hex(const std::string& text, std::string& hex)
{
    hex.clear();
    const bool colons = text.find(':') != std::string::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ':') {
            if (i % 3 != 2 || i + 1 == text.size())
                return false;
            continue;
        }
        if (!std::isxdigit(c) || (colons && i % 3 == 2))
            return false;
        hex += static_cast<char>(std::toupper(c));
    }
    return hex.size() % 2 == 0;
}

std::string colon_pairs(const std::string& hex)
{
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out += (i ? ":" : "") + hex.substr(i, 2);
    return out;
}

} // namespace

bool ConnectOptions::operator==(const ConnectOptions& o) const
{
    return ehloName == o.ehloName && tlsPin == o.tlsPin && clientCert == o.clientCert && clientKey == o.clientKey &&
           tlsMin == o.tlsMin && proxy == o.proxy && proxyUser == o.proxyUser && proxyPassword == o.proxyPassword &&
           sourceAddress == o.sourceAddress && unixSocket == o.unixSocket && tlsFingerprint == o.tlsFingerprint &&
           crlFile == o.crlFile && priorities == o.priorities && hostOverride == o.hostOverride;
}

std::string ehlo_name_error(const std::string& name)
{
    if (is_domain(name) || is_address_literal(name))
        return "";
    return "EHLO name " + quote_for_error(name.substr(0, 255)) +
           " is neither a domain (mail.example.com) nor an address literal ([192.0.2.1], [IPv6:2001:db8::1])";
}

std::string tls_pin_error(const std::string& pin)
{
    std::size_t start = 0;
    while (start <= pin.size()) {
        const std::size_t end = std::min(pin.find(';', start), pin.size());
        const std::string one = pin.substr(start, end - start);
        if (one.compare(0, 8, "sha256//") != 0 || !is_base64_sha256(one.substr(8)))
            return "TLS pin " + quote_for_error(pin.substr(0, 255)) +
                   " is not sha256// followed by the Base64 SHA-256 of a public key (44 characters)";
        start = end + 1;
    }
    return "";
}

std::string source_address_error(const std::string& address)
{
    if (is_ipv4(address) || is_ipv6(address))
        return "";
    return "source address " + quote_for_error(address.substr(0, 255)) + " is not an IPv4 or IPv6 address";
}

std::string normalized_fingerprint(const std::string& text)
{
    std::string name, rest = text;
    for (const char* prefix : {"sha256:", "sha1:"})
        if (text.size() > std::string(prefix).size() && starts_with_nocase(text, prefix)) {
            name = std::string(prefix, std::string(prefix).size() - 1);
            rest = text.substr(name.size() + 1);
        }
    std::string hex;
    if (!digest_hex(rest, hex))
        return "";
    const std::string byLength = hex.size() == 64 ? "sha256" : hex.size() == 40 ? "sha1" : "";
    if (byLength.empty() || (!name.empty() && name != byLength))
        return "";
    return byLength + ":" + colon_pairs(hex);
}

std::string tls_fingerprint_error(const std::string& text)
{
    if (!normalized_fingerprint(text).empty())
        return "";
    return "TLS fingerprint " + quote_for_error(text.substr(0, 255)) +
           " is not sha256: followed by the certificate's SHA-256 as 32 hex pairs (AB:CD:...), or sha1: and 20";
}

std::string tls_host_override_error(const std::string& name)
{
    if (is_domain(name) || is_ipv4(name) || is_ipv6(name))
        return "";
    return "TLS host override " + quote_for_error(name.substr(0, 255)) +
           " is not a host name (mail.example.com) or an IP address";
}

std::string set_proxy_url(const std::string& text, ConnectOptions& o)
{
    static const char kForm[] = "proxy URL is not socks5h://, socks5:// or http:// with a host, "
                                "[USER:PASSWORD@]HOST[:PORT]";
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return kForm;
    const std::string scheme = url_part(url.get(), CURLUPART_SCHEME);
    const std::string host = url_part(url.get(), CURLUPART_HOST);
    const std::string port = url_part(url.get(), CURLUPART_PORT);
    const std::string path = url_part(url.get(), CURLUPART_PATH);
    if ((scheme != "socks5h" && scheme != "socks5" && scheme != "http") || host.empty() ||
        !url_part(url.get(), CURLUPART_QUERY).empty() || !url_part(url.get(), CURLUPART_FRAGMENT).empty() ||
        (!path.empty() && path != "/"))
        return kForm;
    o.proxy = scheme + "://" + host + (port.empty() ? "" : ":" + port);
    o.proxyUser = url_part(url.get(), CURLUPART_USER, CURLU_URLDECODE);
    o.proxyPassword = url_part(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
    return "";
}

bool parse_tls_floor(const std::string& text, TlsFloor& floor)
{
    if (text == "1.2")
        floor = TlsFloor::Tls12;
    else if (text == "1.3")
        floor = TlsFloor::Tls13;
    else
        return false;
    return true;
}

namespace {

// The mechanisms a login can be asked for, strongest first as --help lists them; "auto" last.
const char* const kAuthChoices[] = {"scram-sha-256-plus", "scram-sha-1-plus", "scram-sha-256", "scram-sha-1",
                                    "plain",              "login",            "cram-md5",      "ntlm",
                                    "external",           "gssapi",           "xoauth2",       "oauthbearer",
                                    "auto"};

} // namespace

bool parse_auth_choice(const std::string& text, std::string& mechanism)
{
    for (const char* name : kAuthChoices)
        if (text == name) {
            mechanism.clear();
            if (text != "auto")
                for (char c : text)
                    mechanism += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return true;
        }
    return false;
}

const std::string& auth_choice_list()
{
    static const std::string list = [] {
        std::string out;
        const std::size_t n = sizeof kAuthChoices / sizeof kAuthChoices[0];
        for (std::size_t i = 0; i < n; ++i)
            out += std::string(i == 0 ? "" : i + 1 == n ? " or " : ", ") + kAuthChoices[i];
        return out;
    }();
    return list;
}

std::string url_host(const std::string& host)
{
    return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
}

std::string ehlo_path(const std::string& ehloName)
{
    if (ehloName.empty())
        return "";
    std::string path = "/";
    static const char hex[] = "0123456789ABCDEF";
    for (const char ch : ehloName) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '.' || c == '-') {
            path += ch;
        } else {
            path += '%';
            path += hex[c >> 4];
            path += hex[c & 15];
        }
    }
    return path;
}

void wipe_connect_secrets(ConnectOptions& o) noexcept
{
    wipe_secret(o.clientKey);
    wipe_secret(o.proxyUser);
    wipe_secret(o.proxyPassword);
}

} // namespace qelmail
