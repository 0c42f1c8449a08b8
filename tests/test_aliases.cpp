// Local names: the aliases file as /etc/aliases writes it, expansion (aliases of aliases, loops,
// default:), refused targets, the mail domain; and address lists that mix local names with
// addresses.
#include "sendmail/aliases.h"
#include "delivery/exit_status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace qelmail;

namespace {

using Strings = std::vector<std::string>;

const char kAliases[] = "# /etc/aliases\n"
                        "\n"
                        "postmaster: root\n"
                        "Root: ops, admin@example.org\n"
                        "ops: \"Ops Team\" <ops@example.org>,\n"
                        "  pager@example.net,\n"
                        "\t# a comment between continuation lines\n"
                        "\tops@example.org\n"
                        "loop-a: loop-b\n"
                        "loop-b: loop-c, x@example.org\n"
                        "loop-c: LOOP-A\n"
                        "self: self\n"
                        "cmd: \"|/usr/bin/procmail -d\"\n"
                        "file: /var/mail/archive\n"
                        "incl: :include:/etc/mail/list\n"
                        "uses-cmd: ok@example.org, cmd\n"
                        "twice: a@example.org\n"
                        "twice: b@example.org\n"
                        "empty:\n"
                        "bad-target: not an address\n"
                        "dflt-user: default\n"
                        "esc: \"\x1b]0;owned\x07\" bad\n"
                        "ping: PONG\n"
                        "pong: Ping\n"
                        "INCL-UPPER: :INCLUDE:/etc/mail/list\n";

// The file of a machine whose aliases send every other name to postmaster, which has no entry.
const char kDefaultToPostmaster[] = "root: ops@example.org\n"
                                    "default: postmaster\n";

struct ResolveCase {
    const char* label;
    std::string name;
    bool withDefault;
    std::string mailDomain;
    Trouble trouble;            // 0: resolved
    Strings addresses;     // resolved: the addresses
    const char* fragment;  // refused: a part of the line
    bool wholeLine = false;             // the fragment is the whole line
    const char* aliases = nullptr;      // the file instead of kAliases
};

void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.label; }

class ResolveLocalName : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveLocalName, AsTheAliasesFileSays)
{
    const ResolveCase& c = GetParam();
    AliasTable table;
    std::string error;
    const std::string text =
        std::string(c.aliases ? c.aliases : kAliases) + (c.withDefault ? "default: catch-all@example.org\n" : "");
    ASSERT_TRUE(table.Parse(text, "/etc/aliases", error)) << error;
    LocalNames names{&table, c.mailDomain, "/etc/aliases"};
    Strings addresses;
    const Problem p = resolve_local_name(c.name, names, addresses);
    if (c.trouble == Trouble::None) {
        ASSERT_TRUE(p.ok()) << p.line;
        EXPECT_EQ(addresses, c.addresses);
    } else {
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(p.trouble, c.trouble);
        EXPECT_NE(p.line.find(c.fragment), std::string::npos) << p.line;
        if (c.wholeLine) {
            EXPECT_EQ(p.line, c.fragment);
        }
        EXPECT_TRUE(std::none_of(p.line.begin(), p.line.end(), [](char b) { return b >= 0 && b < 0x20; })) << p.line;
    }
}

const ResolveCase kResolveCases[] = {
    {"alias_of_aliases_with_continuation_lines", "postmaster", false, "", Trouble::None,
     {"ops@example.org", "pager@example.net", "admin@example.org"}, nullptr},
    {"names_match_case_insensitively", "ROOT", false, "", Trouble::None,
     {"ops@example.org", "pager@example.net", "admin@example.org"}, nullptr},
    {"unknown_name_completed_with_the_domain", "www-data", false, "example.com", Trouble::None, {"www-data@example.com"}, nullptr},
    {"default_takes_every_other_name", "www-data", true, "example.com", Trouble::None, {"catch-all@example.org"}, nullptr},
    {"default_is_not_used_for_an_alias", "ops", true, "", Trouble::None, {"ops@example.org", "pager@example.net"}, nullptr},
    {"alias_target_default_named_literally", "dflt-user", true, "", Trouble::None, {"catch-all@example.org"}, nullptr},
    {"unknown_name_without_domain", "nobody", false, "", Trouble::NoUser, {},
     "local name \"nobody\" has no alias and no domain: set \"maildomain\""},
    {"loop_named_with_its_chain", "loop-a", false, "", Trouble::BadData, {},
     "alias loop: loop-a -> loop-b -> loop-c -> LOOP-A", true},
    {"loop_through_names_differing_in_case", "ping", false, "", Trouble::BadData, {}, "alias loop: ping -> PONG -> Ping",
     true},
    {"default_to_a_name_without_entry_takes_the_domain", "www-data", false, "example.com", Trouble::None,
     {"postmaster@example.com"}, nullptr, false, kDefaultToPostmaster},
    {"default_to_a_name_without_entry_nor_domain", "www-data", false, "", Trouble::NoUser, {},
     "local name \"postmaster\" (alias www-data -> postmaster) has no alias and no domain", false,
     kDefaultToPostmaster},
    {"control_bytes_of_a_target_escaped", "esc", false, "", Trouble::BadData, {}, "(alias esc -> \"\\x1B]0;owned\\x07\" bad)"},
    {"include_in_upper_case_refused", "incl-upper", false, "", Trouble::BadData, {},
     "has an :include: target \":INCLUDE:/etc/mail/list\""},
    {"loop_to_itself", "self", false, "", Trouble::BadData, {}, "alias loop: self -> self"},
    {"command_target_refused", "cmd", false, "", Trouble::BadData, {},
     "alias \"cmd\" (/etc/aliases line 13) has a command target"},
    {"file_target_refused", "file", false, "", Trouble::BadData, {}, "has a file target \"/var/mail/archive\""},
    {"include_refused", "incl", false, "", Trouble::BadData, {}, "has an :include: target"},
    {"entry_using_a_refused_one", "uses-cmd", false, "", Trouble::BadData, {}, "alias \"cmd\""},
    {"defined_twice", "twice", false, "", Trouble::BadData, {}, "is defined twice (lines 17 and 18)"},
    {"no_targets", "empty", false, "", Trouble::BadData, {}, "has no targets"},
    {"target_that_is_no_address", "bad-target", false, "", Trouble::BadData, {}, "alias target address"},
};

INSTANTIATE_TEST_SUITE_P(Table, ResolveLocalName, ::testing::ValuesIn(kResolveCases),
                         [](const ::testing::TestParamInfo<ResolveCase>& info) { return std::string(info.param.label); });

// An error starts with the name handed to Parse and a line number counted from one: the text
// without a colon is the second line of its input, so it is reported with :2:. The last row does
// have a colon and is refused for the space inside the alias name.
TEST(AliasesFile, LinesThatAreNoEntryAreRefusedWithTheirNumber)
{
    const struct {
        const char* text;
        const char* fragment;
    } cases[] = {
        {"root: a@example.org\nno colon here\n", "/etc/aliases:2: expected \"name: address, address\""},
        {"  a@example.org\n", "/etc/aliases:1: a continuation line before any alias"},
        {"two words: a@example.org\n", "/etc/aliases:1: expected"},
    };
    for (const auto& c : cases) {
        AliasTable table;
        std::string error;
        EXPECT_FALSE(table.Parse(c.text, "/etc/aliases", error)) << c.text;
        EXPECT_NE(error.find(c.fragment), std::string::npos) << error;
    }
}

TEST(AliasesFile, DeepNestingAndHugeExpansionsAreBounded)
{
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "n" + std::to_string(i) + ": n" + std::to_string(i + 1) + "\n";
    AliasTable table;
    std::string error;
    ASSERT_TRUE(table.Parse(text, "aliases", error));
    LocalNames names{&table, "example.org", "aliases"};
    Strings addresses;
    Problem p = resolve_local_name("n0", names, addresses);
    EXPECT_FALSE(p.ok());
    EXPECT_NE(p.line.find("nest deeper than 32"), std::string::npos) << p.line;

    // Ten entries of ten, each naming the next level: 10^5 addresses, refused well before.
    text.clear();
    for (int level = 0; level < 5; ++level) {
        text += "l" + std::to_string(level) + ":";
        for (int i = 0; i < 10; ++i)
            text += std::string(i ? "," : "") + " l" + std::to_string(level + 1) + "x" + std::to_string(i);
        text += "\n";
        for (int i = 0; i < 10; ++i)
            text += "l" + std::to_string(level + 1) + "x" + std::to_string(i) + ": l" + std::to_string(level + 1) + "\n";
    }
    ASSERT_TRUE(table.Parse(text, "aliases", error)) << error;
    p = resolve_local_name("l0", names, addresses);
    EXPECT_FALSE(p.ok());
    EXPECT_NE(p.line.find("more than 10000 addresses"), std::string::npos) << p.line;

    // Twenty levels of twenty targets ending in an empty group: no address ever comes, 20^20 paths.
    text.clear();
    for (int level = 0; level < 20; ++level) {
        text += "e" + std::to_string(level) + ":";
        for (int i = 0; i < 20; ++i)
            text += std::string(i ? "," : "") + " e" + std::to_string(level + 1);
        text += "\n";
    }
    text += "e20: g:;\n";
    ASSERT_TRUE(table.Parse(text, "aliases", error)) << error;
    p = resolve_local_name("e0", names, addresses);
    EXPECT_EQ(p.trouble, Trouble::BadData);
    EXPECT_NE(p.line.find("aliases expand through more than 100000 targets: e0 -> e1 -> "), std::string::npos) << p.line;
}

struct ListCase {
    const char* label;
    std::string list;
    Strings addresses;
    std::string completed; // complete_address_list's text
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.label; }

class AddressListWithLocalNames : public ::testing::TestWithParam<ListCase> {};

TEST_P(AddressListWithLocalNames, ResolvesOnlyTheLocalNames)
{
    const ListCase& c = GetParam();
    AliasTable table;
    std::string error;
    ASSERT_TRUE(table.Parse("root: ops@example.org, admin@example.org\n", "aliases", error));
    LocalNames names{&table, "example.com", "aliases"};
    Strings addresses;
    const Problem resolved = resolve_address_list(c.list, "recipient", names, addresses);
    ASSERT_TRUE(resolved.ok()) << resolved.line;
    EXPECT_EQ(addresses, c.addresses);
    std::string completed;
    const Problem p = complete_address_list(c.list, names, completed);
    ASSERT_TRUE(p.ok()) << p.line;
    EXPECT_EQ(completed, c.completed);
}

const ListCase kListCases[] = {
    {"addresses_only_unchanged", "Bob <bob@example.org>, \"Smith, C\" <c@example.org>",
     {"bob@example.org", "c@example.org"}, "Bob <bob@example.org>, \"Smith, C\" <c@example.org>"},
    {"alias_and_address", "root, Bob <bob@example.org>", {"ops@example.org", "admin@example.org", "bob@example.org"},
     "ops@example.org, admin@example.org, Bob <bob@example.org>"},
    {"local_name_and_group", "Team: a@example.org, b@example.org;, www-data",
     {"a@example.org", "b@example.org", "www-data@example.com"},
     "Team: a@example.org, b@example.org;, www-data@example.com"},
    {"quoted_comma_is_no_separator", "\"root, really\" <r@example.org>, cron", {"r@example.org", "cron@example.com"},
     "\"root, really\" <r@example.org>, cron@example.com"},
    // The forms PHP's mail() and other mail programs write a local name in.
    {"local_name_after_a_display_name", "Other <root>, \"Night, Ops\" <cron>",
     {"ops@example.org", "admin@example.org", "cron@example.com"}, "ops@example.org, admin@example.org, cron@example.com"},
    {"local_name_before_a_comment", "root (Other), cron (the (nested) job)",
     {"ops@example.org", "admin@example.org", "cron@example.com"}, "ops@example.org, admin@example.org, cron@example.com"},
};

INSTANTIATE_TEST_SUITE_P(Table, AddressListWithLocalNames, ::testing::ValuesIn(kListCases),
                         [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.label); });

} // namespace
