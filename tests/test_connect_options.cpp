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
