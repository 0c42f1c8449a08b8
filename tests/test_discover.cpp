// Account discovery's pure parts: RFC 2782's order of SRV targets under given draws, and what the
// autoconfig reader takes from a configuration and what it refuses.
#include "discover/autoconfig_xml.h"
#include "discover/discovery.h"
#include "discover/srv_lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qelmail;

namespace {

std::vector<std::string> targets(const std::vector<SrvRecord>& records)
{
    std::vector<std::string> names;
    for (const SrvRecord& r : records)
        names.push_back(r.target);
    return names;
}

TEST(SrvOrder, PriorityFirstThenWeightedDraws)
{
    const std::vector<SrvRecord> records = {
        {20, 0, 587, "late"}, {10, 60, 587, "heavy"}, {10, 0, 587, "zero"}, {10, 40, 587, "light"}};
    struct Row {
        std::vector<unsigned> draws; // one per pick within priority 10, then the one of priority 20
        std::vector<std::string> order;
    };
    // Within priority 10 the running sums are zero 0, heavy 60, light 100 (weight 0 first).
    const Row rows[] = {
        {{0, 0, 0, 0}, {"zero", "heavy", "light", "late"}},
        {{1, 0, 0, 0}, {"heavy", "zero", "light", "late"}},
        {{60, 0, 0, 0}, {"heavy", "zero", "light", "late"}},
        {{61, 1, 0, 0}, {"light", "heavy", "zero", "late"}},
        {{100, 0, 0, 0}, {"light", "zero", "heavy", "late"}},
    };
    for (const Row& row : rows) {
        std::size_t next = 0;
        std::vector<unsigned> sums;
        const auto draw = [&](unsigned upTo) {
            sums.push_back(upTo);
            return row.draws.at(next++);
        };
        EXPECT_EQ(targets(order_srv(records, draw)), row.order) << row.draws[0];
        EXPECT_EQ(sums.front(), 100u); // the draw is from 0 to the sum of the weights left
    }
}

TEST(SrvOrder, OnlyALoneDotSaysNoService)
{
    EXPECT_TRUE(says_no_service({{0, 0, 0, "."}}));
    EXPECT_FALSE(says_no_service({{0, 0, 0, "."}, {1, 0, 587, "mail.example.org"}}));
    EXPECT_FALSE(says_no_service({}));
}

TEST(Autoconfig, TakesTheSmtpServersInOrder)
{
    const std::string xml = "<?xml version=\"1.0\"?>\n<clientConfig version=\"1.1\"><emailProvider id=\"e\">"
                            "<incomingServer type=\"imap\"><hostname>imap.example.org</hostname></incomingServer>"
                            "<outgoingServer type=\"smtp\">\n  <hostname> smtp.example.org </hostname><port>587</port>"
                            "<socketType>STARTTLS</socketType><authentication>OAuth2</authentication>"
                            "<authentication>password-cleartext</authentication>"
                            "<username>%EMAILADDRESS%</username></outgoingServer>"
                            "<outgoingServer type=\"smtp\"><hostname>b.example.org</hostname><port>465</port>"
                            "<socketType>SSL</socketType></outgoingServer></emailProvider></clientConfig>";
    std::vector<AutoconfigServer> servers;
    std::string error;
    ASSERT_TRUE(parse_autoconfig(xml, servers, error)) << error;
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].hostname, "smtp.example.org");
    EXPECT_EQ(servers[0].port, "587");
    EXPECT_EQ(servers[0].socketType, "STARTTLS");
    EXPECT_EQ(servers[0].authentication, (std::vector<std::string>{"OAuth2", "password-cleartext"}));
    EXPECT_EQ(servers[0].username, "%EMAILADDRESS%");
    EXPECT_EQ(servers[1].hostname, "b.example.org");
}

TEST(Autoconfig, RefusesWhatIsNoConfiguration)
{
    const std::string server = "<outgoingServer type=\"smtp\"><hostname>a.example.org</hostname></outgoingServer>";
    const struct {
        std::string xml;
        const char* why;
    } rows[] = {
        {"<!DOCTYPE clientConfig [<!ENTITY a \"aaaa\">]><clientConfig>&a;</clientConfig>", "document type"},
        {"<html><body>not here</body></html>", "not <clientConfig>"},
        {"<html/>", "not <clientConfig>"}, // expat ends the element whose start was refused
        {"<clientConfig><emailProvider>", "not well-formed"},
        {"<clientConfig><emailProvider><outgoingServer type=\"smtp\"><hostname>" + std::string(2000, 'a') +
             "</hostname></outgoingServer></emailProvider></clientConfig>",
         "longer than"},
        {"<clientConfig><emailProvider>" + [&] {
             std::string many;
             for (int i = 0; i < 17; ++i)
                 many += server;
             return many;
         }() + "</emailProvider></clientConfig>",
         "more than 16"},
    };
    for (const auto& row : rows) {
        std::vector<AutoconfigServer> servers;
        std::string error;
        EXPECT_FALSE(parse_autoconfig(row.xml, servers, error)) << row.why;
        EXPECT_NE(error.find(row.why), std::string::npos) << error;
        EXPECT_TRUE(servers.empty());
    }
}

TEST(Discovery, HostNames)
{
    for (const char* good : {"mail.example.org", "a-b.example", "xn--bcher-kva.example"})
        EXPECT_TRUE(is_dns_host_name(good)) << good;
    for (const char* bad : {"", "localhost", "-a.example", "a-.example", "a..example", "a.example.", "a b.example",
                            "a_b.example", "[::1]", "mail.example.org:25", "a.example/x"})
        EXPECT_FALSE(is_dns_host_name(bad)) << bad;
}

} // namespace
