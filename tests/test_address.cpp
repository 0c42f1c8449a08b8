// The address parser and its two output forms: header items and envelope addresses, for the forms
// people write (RFC 5322 section 3.4) and the texts that must be refused.
#include "message/address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qelmail;

namespace {

struct ListCase {
    const char* label;
    std::string text;
    std::string charset;
    // Accepted: the header items joined by ",", the envelope addresses joined by " ", the display
    // names joined by "|" (group members included). Refused: a fragment of the error.
    std::string header;
    std::string envelope;
    std::string names;
    const char* errorFragment;
};

ListCase ok(const char* label, std::string text, std::string header, std::string envelope, std::string names,
            std::string charset = "utf-8")
{
    return ListCase{label, std::move(text), std::move(charset), std::move(header), std::move(envelope), std::move(names), nullptr};
}

ListCase bad(const char* label, std::string text, const char* fragment)
{
    return ListCase{label, std::move(text), "utf-8", "", "", "", fragment};
}

class ParseList : public ::testing::TestWithParam<ListCase> {};

std::string case_name(const ::testing::TestParamInfo<ListCase>& info) { return info.param.label; }

TEST_P(ParseList, HeaderEnvelopeOrRefusal)
{
    const ListCase& c = GetParam();
    AddressList list;
    std::string error;
    const bool parsed = parse_address_list(c.text, list, error);
    if (c.errorFragment) {
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_TRUE(list.empty());
        EXPECT_NE(error.find(c.errorFragment), std::string::npos) << error;
        EXPECT_EQ(error.find_first_of("\r\n"), std::string::npos) << error;
        return;
    }
    ASSERT_TRUE(parsed) << error;
    const std::string header = header_field("To", address_list_pieces(list, c.charset)).substr(4);
    std::string envelope, names;
    const std::vector<Mailbox> all = list_mailboxes(list);
    for (std::size_t i = 0; i < all.size(); ++i) {
        envelope += (i ? " " : "") + envelope_address(all[i]);
        names += (i ? "|" : "") + all[i].displayName;
    }
    EXPECT_EQ(header, c.header);
    EXPECT_EQ(envelope, c.envelope);
    EXPECT_EQ(names, c.names);
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, ParseList,
    ::testing::Values(
        // A bare addr-spec comes back byte for byte, case and odd atext included.
        ok("bare", "bob@example.org", "bob@example.org", "bob@example.org", ""),
        ok("bare_odd_atext", "O'Brien+tag/x=y@Example.COM", "O'Brien+tag/x=y@Example.COM",
           "O'Brien+tag/x=y@Example.COM", ""),
        ok("bare_white_space", " \tbob@example.org  ", "bob@example.org", "bob@example.org", ""),
        ok("name_addr", "Bob Smith <bob@example.org>", "Bob Smith <bob@example.org>", "bob@example.org", "Bob Smith"),
        ok("quoted_comma", "\"Smith, Bob\" <bob@example.org>", "\"Smith, Bob\" <bob@example.org>", "bob@example.org",
           "Smith, Bob"),
        ok("quoted_needless", "\"Bob\" <bob@example.org>", "Bob <bob@example.org>", "bob@example.org", "Bob"),
        ok("quoted_pairs", "\"Bob \\\"the\\\" B\\\\\" <b@example.org>", "\"Bob \\\"the\\\" B\\\\\" <b@example.org>",
           "b@example.org", "Bob \"the\" B\\"),
        ok("quoted_keeps_spaces", "\"Bob  Smith\" <b@example.org>", "\"Bob  Smith\" <b@example.org>", "b@example.org",
           "Bob  Smith"),
        ok("spaces_between_words", "  Bob \t Smith   < bob@example.org >  ", "Bob Smith <bob@example.org>",
           "bob@example.org", "Bob Smith"),
        ok("period_in_phrase", "John Q. Public <jqp@example.com>", "\"John Q. Public\" <jqp@example.com>",
           "jqp@example.com", "John Q. Public"),
        ok("angle_only", "<bob@example.org>", "bob@example.org", "bob@example.org", ""),
        ok("comment_is_name", "bob@example.org (Bob)", "Bob <bob@example.org>", "bob@example.org", "Bob"),
        ok("nested_comment", "bob@example.org ( Bob (the builder) )", "\"Bob (the builder)\" <bob@example.org>",
           "bob@example.org", "Bob (the builder)"),
        ok("utf8_name", "J\xC3\xB6rg <j@example.com>", "=?utf-8?B?SsO2cmc=?= <j@example.com>", "j@example.com",
           "J\xC3\xB6rg"),
        ok("name_in_mail_charset", "\xB0\xAE <j@example.com>", "=?gb2312?B?sK4=?= <j@example.com>", "j@example.com",
           "\xB0\xAE", "gb2312"),
        ok("encoded_word_kept", "=?utf-8?q?J=C3=B6rg?= <j@example.com>", "=?utf-8?q?J=C3=B6rg?= <j@example.com>",
           "j@example.com", "=?utf-8?q?J=C3=B6rg?="),
        ok("quoted_local_part", "\"a b\"@example.com", "\"a b\"@example.com", "\"a b\"@example.com", ""),
        ok("ipv4_literal", "a@[192.0.2.1]", "a@[192.0.2.1]", "a@[192.0.2.1]", ""),
        ok("ipv6_literal", "Ops <a@[IPv6:2001:db8::1]>", "Ops <a@[IPv6:2001:db8::1]>", "a@[IPv6:2001:db8::1]", "Ops"),
        ok("idn_domain", "info@b\xC3\xBC" "cher.example", "info@xn--bcher-kva.example", "info@xn--bcher-kva.example", ""),
        ok("idn_2008_not_2003", "Hans <h@stra\xC3\x9F" "e.de>", "Hans <h@xn--strae-oqa.de>", "h@xn--strae-oqa.de", "Hans"),
        ok("utf8_local_part", "\xE7\x94\xA8\xE6\x88\xB7@\xE4\xBE\x8B\xE5\xAD\x90.\xE5\xB9\xBF\xE5\x91\x8A",
           "\xE7\x94\xA8\xE6\x88\xB7@xn--fsqu00a.xn--4rr70v", "\xE7\x94\xA8\xE6\x88\xB7@xn--fsqu00a.xn--4rr70v", ""),
        ok("list", "a@example.com, Bob <b@example.org>,\"Smith, C\" <c@example.net>",
           "a@example.com,Bob <b@example.org>,\"Smith, C\" <c@example.net>", "a@example.com b@example.org c@example.net",
           "|Bob|Smith, C"),
        ok("folded_list", "a@example.com,\r\n b@example.com", "a@example.com,b@example.com", "a@example.com b@example.com",
           "|"),
        ok("empty_group", "undisclosed-recipients:;", "undisclosed-recipients:;", "", ""),
        ok("group", "Team: a@x.test, Bob <b@y.test>;", "Team: a@x.test,Bob <b@y.test>;", "a@x.test b@y.test", "|Bob"),
        ok("group_quoted_name", "\"Team, A\": a@x.test;", "\"Team, A\": a@x.test;", "a@x.test", ""),
        ok("group_then_mailbox", "Team: a@x.test; , c@z.test", "Team: a@x.test;,c@z.test", "a@x.test c@z.test", "|")),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    Refused, ParseList,
    ::testing::Values(
        bad("empty", "", "\"\" is empty"), bad("blank", "  \t ", "is empty"),
        bad("crlf_header", "a@x.test\r\nBcc: c@y.test", "\"a@x.test\\r\\nBcc: c@y.test\" contains a control character"),
        bad("lf_command", "b@x.test\nRCPT TO:<e@y.test>", "contains a control character"),
        bad("nul", std::string("c@x\0y", 5), "contains a control character"),
        bad("no_at", "bob", "\"bob\" has no \"@\""),
        bad("name_without_brackets", "Bob Smith bob@example.org", "without angle brackets"),
        bad("unclosed_angle", "Bob <bob@example.org", "lacks the closing \">\""),
        bad("rcpt_parameters", "<v@z.test> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;spy@evil.test X=<y>",
            "has text after an address: \"NOTIFY=SUCCESS,FAILURE"),
        bad("mail_parameters", "<a@x.test> RET=FULL ENVID=spy X=<y>", "has text after an address: \"RET=FULL"),
        bad("parameters_in_brackets", "<a@x.test NOTIFY=NEVER>", "inside the angle brackets"),
        bad("two_ats", "a@b@c.test", "more than one \"@\""),
        bad("no_local_part", "@example.com", "nothing before \"@\""),
        bad("no_domain", "a@", "no domain after \"@\""),
        bad("trailing_dot_local", "a.@x.test", "not a dot-atom"), bad("double_dot_local", "a..b@x.test", "not a dot-atom"),
        bad("leading_dot_local", ".a@x.test", "not a dot-atom"),
        bad("mixed_local", "a\"b\"@x.test", "inside the local part"),
        bad("tab_in_quoted_local", "\"a\tb\"@x.test", "tab"),
        bad("local_not_utf8", "\xFF@x.test", "not UTF-8"),
        bad("double_dot_domain", "a@x..test", "not a domain name"),
        bad("trailing_dot_domain", "a@x.test.", "not a domain name"),
        bad("hyphen_domain", "a@-x.test", "not a domain name"), bad("bang_domain", "a@ex!ample.com", "not a domain name"),
        bad("underscore_domain", "a@ex_ample.com", "not a domain name"),
        bad("idn_not_utf8", "a@b\xFC" "cher.example", "IDNA 2008 refuses"),
        bad("literal_not_ip", "a@[not an ip]", "neither [IPv4] nor [IPv6:address]"),
        bad("literal_unclosed", "a@[192.0.2.1", "closing \"]\""), bad("quote_unclosed", "\"unclosed@x.test", "closing quote"),
        bad("empty_element", "a@x.test,,b@x.test", "empty address before \",\""),
        bad("trailing_comma", "a@x.test,", "ends with an empty address"),
        bad("leading_comma", ",a@x.test", "empty address before \",\""), bad("null_path", "<>", "empty address \"<>\""),
        bad("route", "<@relay.test:a@x.test>", "source route"),
        bad("space_separated", "a@x.test b@y.test", "has text after an address: \"b@y.test\""),
        bad("semicolon_separated", "a@x.test; b@y.test", "has text after an address: \"; b@y.test\""),
        bad("comment_after_name_addr", "Bob <b@x.test> (work)", "comment that does not follow a bare address"),
        bad("comment_first", "(c) b@x.test", "comment that does not follow a bare address"),
        bad("two_comments", "b@x.test (Bob) (B)", "comment that does not follow a bare address"),
        bad("comment_unclosed", "b@x.test (Bob", "closing \")\""),
        bad("comment_too_deep", "b@x.test " + std::string(40, '(') + std::string(40, ')'), "nested too deeply"),
        bad("group_unclosed", "Team: a@x.test", "without the closing \";\""),
        bad("group_in_group", "A: B: c@x.test;;", "group inside a group"),
        bad("group_without_name", ": a@x.test;", "no group name")),
    case_name);

} // namespace

TEST(ParseMailbox, ExactlyOneMailbox)
{
    Mailbox m;
    std::string error;
    ASSERT_TRUE(parse_mailbox("Alice <alice@example.com>", m, error)) << error;
    EXPECT_EQ(m.displayName, "Alice");
    EXPECT_EQ(m.localPart, "alice");
    EXPECT_EQ(m.domain, "example.com");
    EXPECT_FALSE(parse_mailbox("a@x.test, boss@corp.test", m, error));
    EXPECT_NE(error.find("holds more than one address"), std::string::npos) << error;
    EXPECT_FALSE(parse_mailbox("undisclosed-recipients:;", m, error));
    EXPECT_NE(error.find("is a group"), std::string::npos) << error;
    EXPECT_FALSE(parse_mailbox("", m, error));
    EXPECT_NE(error.find("is empty"), std::string::npos) << error;
}

TEST(ParseAddressList, EmptyItemsSkippedWhenAskedFor)
{
    const struct {
        const char* text;
        std::size_t mailboxes;
    } cases[] = {{"a@x.test,, ,b@y.test", 2}, {",a@x.test,", 1}, {"", 0}, {" , ", 0}, {"T: ,a@x.test,,;, b@y.test", 2}};
    for (const auto& c : cases) {
        AddressList list;
        std::string error;
        EXPECT_TRUE(parse_address_list(c.text, list, error, EmptyItems::Skipped)) << c.text << ": " << error;
        EXPECT_EQ(list_mailboxes(list).size(), c.mailboxes) << c.text;
        EXPECT_FALSE(parse_address_list(c.text, list, error)) << c.text;
    }
    AddressList list;
    std::string error;
    EXPECT_FALSE(parse_address_list("a@x.test,, <v@z.test> NOTIFY=NEVER", list, error, EmptyItems::Skipped));
    EXPECT_NE(error.find("has text after an address"), std::string::npos) << error;
}

TEST(Smtputf8, OnlyANonAsciiLocalPartNeedsIt)
{
    const struct {
        const char* text;
        bool needs;
    } cases[] = {{"a@example.com", false},
                 {"J\xC3\xB6rg <j@example.com>", false},
                 {"a@b\xC3\xBC" "cher.example", false},
                 {"j\xC3\xB6rg@example.com", true},
                 {"\"j\xC3\xB6rg\"@example.com", true}};
    for (const auto& c : cases) {
        Mailbox m;
        std::string error;
        ASSERT_TRUE(parse_mailbox(c.text, m, error)) << error;
        EXPECT_EQ(needs_smtputf8(m), c.needs) << c.text;
    }
}

TEST(HeaderDisplayName, AtomsQuotedOrEncoded)
{
    EXPECT_EQ(header_display_name("Bob Smith", "utf-8"), "Bob Smith");
    EXPECT_EQ(header_display_name("Smith, Bob", "utf-8"), "\"Smith, Bob\"");
    EXPECT_EQ(header_display_name(" Bob", "utf-8"), "\" Bob\"");
    EXPECT_EQ(header_display_name("a\"b\\c", "utf-8"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(header_display_name("LOVE", "gb2312"), "LOVE");
    EXPECT_EQ(header_display_name("\xB0\xAE", "gb2312"), "=?gb2312?B?sK4=?=");
}

TEST(AddressLength, At254OctetsAndNoMore)
{
    const std::string domain = "@example.com";
    Mailbox m;
    std::string error;
    EXPECT_TRUE(parse_mailbox(std::string(254 - domain.size(), 'x') + domain, m, error)) << error;
    EXPECT_FALSE(parse_mailbox(std::string(255 - domain.size(), 'x') + domain, m, error));
    EXPECT_NE(error.find("longer than 254 octets"), std::string::npos) << error;
}

TEST(AddressListPieces, LongListsFoldIntoShortLines)
{
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += (i ? ", " : "") + std::string("\"Member, No. ") + std::to_string(i) + "\" <m" + std::to_string(i) + "@example.com>";
    // A name far too long for one line becomes encoded words of at most 75 characters.
    std::string name;
    for (int i = 0; i < 600; ++i)
        name += "\xE7\x88\xB1";
    text += ", " + name + " <long@example.com>";
    AddressList list;
    std::string error;
    ASSERT_TRUE(parse_address_list(text, list, error)) << error;
    const std::string field = header_field("To", address_list_pieces(list, "utf-8"));
    std::size_t start = 0, lines = 0;
    while (start < field.size()) {
        std::size_t end = field.find("\r\n", start);
        if (end == std::string::npos)
            end = field.size();
        EXPECT_LE(end - start, 998u);
        if (field.compare(start, 3, " =?") == 0) {
            EXPECT_LE(field.find("?=", start + 3) + 2 - (start + 1), 75u);
        }
        start = end + 2;
        ++lines;
    }
    EXPECT_GT(lines, 10u);
    EXPECT_NE(field.find(",\r\n \"Member, No. "), std::string::npos);
    EXPECT_EQ(field.substr(field.size() - 21), "?= <long@example.com>");
}
