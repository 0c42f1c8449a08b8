// The connection extras' rules: what an EHLO name, a pin and a source address may be, how a proxy
// URL is split from its credentials, and the URL pieces made for libcurl.
#include "smtp/connect_options.h"

#include <gtest/gtest.h>

#include <string>

using namespace qelmail;

namespace {

struct NameCase {
    const char* text;
    bool ok;
};

class EhloName : public ::testing::TestWithParam<NameCase> {};

TEST_P(EhloName, DomainOrAddressLiteral)
{
    EXPECT_EQ(ehlo_name_error(GetParam().text).empty(), GetParam().ok) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Rfc5321, EhloName,
                         ::testing::Values(NameCase{"mail.example.com", true}, NameCase{"vm", true},
                                           NameCase{"a-b.example", true}, NameCase{"[192.0.2.1]", true},
                                           NameCase{"[IPv6:2001:db8::1]", true}, NameCase{"", false},
                                           NameCase{"-a.example", false}, NameCase{"a-.example", false},
                                           NameCase{"a..example", false}, NameCase{"a.example.", false},
                                           NameCase{"a_b.example", false}, NameCase{"my host", false},
                                           NameCase{"a.example\r\nMAIL FROM:<x@y>", false},
                                           NameCase{"[300.0.0.1]", false}, NameCase{"[2001:db8::1]", false},
                                           NameCase{"[IPv6:192.0.2.1]", false}, NameCase{"192.0.2.1]", false}));

TEST(ConnectOptions, EhloNameLengthLimits)
{
    EXPECT_TRUE(ehlo_name_error(std::string(63, 'a') + ".example").empty());
    EXPECT_FALSE(ehlo_name_error(std::string(64, 'a') + ".example").empty());
    std::string long_name;
    for (int i = 0; i < 64; ++i)
        long_name += "abc.";
    EXPECT_FALSE(ehlo_name_error(long_name + "example").empty()); // over 253 octets
}

TEST(ConnectOptions, Pins)
{
    const std::string pin = "sha256//" + std::string(43, 'A') + "=";
    EXPECT_EQ(tls_pin_error(pin), "");
    EXPECT_EQ(tls_pin_error(pin + ";" + pin), "");
    for (const std::string& bad : {std::string(""), pin + ";", "sha1//" + std::string(43, 'A') + "=",
                                  "sha256//" + std::string(44, 'A'), "sha256//" + std::string(42, 'A') + "=",
                                  "sha256//" + std::string(42, 'A') + "-="})
        EXPECT_NE(tls_pin_error(bad), "") << bad;
}

// The forms a certificate fingerprint is given in, and the one form it is compared in.
TEST(ConnectOptions, Fingerprints)
{
    std::string pairs, hex;
    for (int i = 0; i < 32; ++i) {
        pairs += std::string(i ? ":" : "") + "A" + static_cast<char>('0' + i % 10);
        hex += "a" + std::string(1, static_cast<char>('0' + i % 10));
    }
    const std::string sha256 = "sha256:" + pairs, sha1 = "sha1:" + pairs.substr(0, 59);
    const std::pair<std::string, std::string> rows[] = {
        {sha256, sha256}, {"SHA256:" + pairs, sha256}, {pairs, sha256}, {hex, sha256}, {"sha256:" + hex, sha256},
        {sha1, sha1}, {pairs.substr(0, 59), sha1},
        // Refused: a length that is neither digest, a prefix the length belies, stray colons, no hex.
        {pairs.substr(0, 56), ""}, {"sha1:" + pairs, ""}, {"sha256:" + pairs.substr(0, 59), ""},
        {"md5:" + pairs.substr(0, 47), ""}, {pairs + ":", ""}, {":" + pairs, ""}, {"A:B0" + pairs.substr(4), ""},
        {"sha256:" + std::string(64, 'G'), ""}, {"sha256:", ""}, {"", ""}};
    for (const auto& row : rows) {
        EXPECT_EQ(normalized_fingerprint(row.first), row.second) << row.first;
        EXPECT_EQ(tls_fingerprint_error(row.first).empty(), !row.second.empty()) << row.first;
    }
}

// Each name of a priorities list goes to its own libcurl option; one that is none is named.
TEST(ConnectOptions, TlsPriorities)
{
    TlsPriorities p;
    EXPECT_EQ(split_tls_priorities("ECDHE-ECDSA-AES128-GCM-SHA256:TLS_AES_256_GCM_SHA384:X25519:!aNULL:P-256", p), "");
    EXPECT_EQ(p.ciphers, "ECDHE-ECDSA-AES128-GCM-SHA256:!aNULL");
    EXPECT_EQ(p.tls13Ciphers, "TLS_AES_256_GCM_SHA384");
    EXPECT_EQ(p.groups, "X25519:P-256");
    EXPECT_EQ(split_tls_priorities("TLS_AES_128_GCM_SHA256", p), "");
    EXPECT_EQ(p.ciphers, "");
    for (const char* bad : {"", "X25519:", "NOSUCH-CIPHER", "HIGH:TLS_NOSUCH", "HIGH X25519", "!aNULL",
                            "X25519:\r\nQUIT"})
        EXPECT_NE(split_tls_priorities(bad, p), "") << bad;
    EXPECT_EQ(split_tls_priorities("HIGH:BOGUS", p),
              "TLS priorities \"HIGH:BOGUS\": \"BOGUS\" is no OpenSSL cipher, TLS 1.3 cipher suite or key exchange group");
}

TEST(ConnectOptions, SourceAddresses)
{
    EXPECT_EQ(source_address_error("127.0.0.2"), "");
    EXPECT_EQ(source_address_error("::1"), "");
    for (const char* bad : {"eth0", "host!127.0.0.1", "127.0.0.256", "[::1]", ""})
        EXPECT_NE(source_address_error(bad), "") << bad;
}

struct ProxyCase {
    const char* url;
    const char* proxy; // nullptr: refused
    const char* user;
    const char* password;
};

class ProxyUrl : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyUrl, CredentialsTakenOut)
{
    const ProxyCase& c = GetParam();
    ConnectOptions o;
    const std::string error = set_proxy_url(c.url, o);
    if (!c.proxy) {
        EXPECT_NE(error, "");
        // The line never quotes the URL, which may hold a password.
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
        return;
    }
    EXPECT_EQ(error, "");
    EXPECT_EQ(o.proxy, c.proxy);
    EXPECT_EQ(o.proxyUser, c.user);
    EXPECT_EQ(o.proxyPassword, c.password);
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, ProxyUrl,
    ::testing::Values(ProxyCase{"socks5h://127.0.0.1:1080", "socks5h://127.0.0.1:1080", "", ""},
                      ProxyCase{"socks5://u:hunter2@proxy.example:1080/", "socks5://proxy.example:1080", "u", "hunter2"},
                      ProxyCase{"http://u%40corp:p%3Ass@[::1]:3128", "http://[::1]:3128", "u@corp", "p:ss"},
                      ProxyCase{"http://proxy.example", "http://proxy.example", "", ""},
                      ProxyCase{"https://u:hunter2@proxy.example", nullptr, "", ""},
                      ProxyCase{"socks4://u:hunter2@proxy.example", nullptr, "", ""},
                      ProxyCase{"socks5h://u:hunter2@proxy.example/path", nullptr, "", ""},
                      ProxyCase{"socks5h://u:hunter2@proxy.example?x=1", nullptr, "", ""},
                      ProxyCase{"u:hunter2@proxy.example:1080", nullptr, "", ""},
                      ProxyCase{"", nullptr, "", ""}));

TEST(ConnectOptions, UrlPieces)
{
    EXPECT_EQ(url_host("::1"), "[::1]");
    EXPECT_EQ(url_host("[::1]"), "[::1]");
    EXPECT_EQ(url_host("mail.example.com"), "mail.example.com");
    EXPECT_EQ(ehlo_path(""), "");
    EXPECT_EQ(ehlo_path("mail.example.com"), "/mail.example.com");
    EXPECT_EQ(ehlo_path("[IPv6:::1]"), "/%5BIPv6%3A%3A%3A1%5D");
}

} // namespace
