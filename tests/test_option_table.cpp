// The option table against the manual page: the page's options (with their value names and
// headings), its environment variables and its accounts-file keys are the table's, in the table's
// order, and each option's entry names the table's default. Any difference fails, so the page
// cannot drift from the table that --help and the program are made from.
#include "settings/option_table.h"
#include "settings/settings_report.h"
#include "settings/system_secrets.h"
#include "smtp/connect_options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace qelmail;

namespace {

std::vector<std::string> page_lines()
{
    std::ifstream in(QELMAIL_TEST_DIR "/../docs/qelmail.1");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Roff text as it reads: "\-" is "-", "\(dq" a double quote, font macros dropped.
std::string plain(std::string line)
{
    line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
    line = std::regex_replace(line, std::regex(R"(\\\(dq)"), "\"");
    line = std::regex_replace(line, std::regex(R"(^\.(B|I|BI|BR|RB|IR|IB)\s+)"), "");
    return line;
}

// The lines of one .SH section.
std::vector<std::string> section(const std::vector<std::string>& lines, const std::string& name)
{
    std::vector<std::string> out;
    bool in = false;
    for (const std::string& line : lines) {
        if (line.rfind(".SH ", 0) == 0)
            in = line == ".SH " + name;
        else if (in)
            out.push_back(line);
    }
    return out;
}

struct PageOption {
    std::string heading; // the .SS it stands under
    std::string head;    // "--host HOST"
    std::string text;    // the entry, plain, lines joined by spaces
};

std::vector<PageOption> page_options(const std::vector<std::string>& lines)
{
    std::vector<PageOption> options;
    std::string heading;
    const std::vector<std::string> body = section(lines, "OPTIONS");
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i].rfind(".SS ", 0) == 0)
            heading = body[i].substr(4);
        if (body[i] != ".TP" || i + 1 >= body.size())
            continue;
        // .BI's arguments are quoted for roff; the value name's own quotes are \(dq.
        PageOption option{heading, plain(std::regex_replace(body[++i], std::regex(R"(\s*"\s*)"), " ")), ""};
        while (!option.head.empty() && option.head.back() == ' ')
            option.head.pop_back();
        for (std::size_t j = i + 1; j < body.size() && body[j] != ".TP" && body[j].rfind(".SS", 0) != 0; ++j)
            option.text += plain(body[j]) + " ";
        options.push_back(option);
    }
    return options;
}

// The names of a roff list such as ".BR a ,\n.BR b ,\n.B c\nand\n.BR d ." between two lines.
std::vector<std::string> listed(const std::vector<std::string>& lines, const std::string& first,
                                const std::string& last)
{
    std::vector<std::string> names;
    bool in = first.empty();
    const std::regex item(R"(^\.BR? (\S+)( [,.:])?$)");
    for (const std::string& line : lines) {
        if (!in && line.find(first) != std::string::npos) { // the list starts on the next line
            in = true;
            continue;
        }
        if (in && line.find(last) != std::string::npos)
            break;
        std::smatch m;
        if (in && std::regex_match(line, m, item))
            names.push_back(plain(m[1]));
    }
    return names;
}

std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += name + "\n";
    return text;
}

std::string heading_of(const char* section)
{
    std::string heading = section;
    return heading.substr(0, std::min(heading.find(':'), heading.find(" (")));
}

} // namespace

TEST(OptionTable, ManualPageListsEveryOptionUnderItsHeadingWithItsDefault)
{
    const std::vector<PageOption> page = page_options(page_lines());
    std::vector<std::string> expected, found;
    std::string heading;
    for (std::size_t i = 0; i < kOptionRowCount; ++i) {
        const OptionRow& row = kOptionRows[i];
        if (row.section)
            heading = heading_of(row.section);
        if (row.option && row.help)
            expected.push_back(heading + ": --" + row.key + (row.metavar ? std::string(" ") + row.metavar : ""));
    }
    for (const PageOption& option : page)
        found.push_back(option.heading + ": " + option.head);
    EXPECT_EQ(joined(found), joined(expected));

    for (const PageOption& option : page) {
        const std::string key = option.head.substr(2, option.head.find(' ') - 2);
        const OptionRow* row = find_row(key);
        if (!row || !row->fallback)
            continue;
        const std::string value = row->fallback;
        EXPECT_TRUE(option.text.find("default " + value) != std::string::npos ||
                    option.text.find(value + " (the default)") != std::string::npos)
            << option.head << " does not name its default " << value << ": " << option.text;
    }
}

TEST(OptionTable, ManualPageListsEveryVariableAndAccountsFileKey)
{
    const std::vector<std::string> lines = page_lines();
    std::vector<std::string> variables, keys;
    for (std::size_t i = 0; i < kOptionRowCount; ++i) {
        if (kOptionRows[i].env)
            variables.push_back(kOptionRows[i].env);
        if (kOptionRows[i].inFile)
            keys.push_back(kOptionRows[i].key);
    }
    EXPECT_EQ(joined(listed(section(lines, "ENVIRONMENT"), "", "fallbacks for the options above")), joined(variables));
    EXPECT_EQ(joined(listed(section(lines, "FILES"), "lines with the keys", "(a leading ~/")), joined(keys));
}

TEST(OptionTable, HelpNamesOnlyDefaultsThereAre)
{
    for (std::size_t i = 0; i < kOptionRowCount; ++i)
        EXPECT_EQ(help_text(kOptionRows[i]).find("{default}"), std::string::npos)
            << kOptionRows[i].key << " has no default to name";
}

// Every SASL mechanism --auth takes is named in its --help text and its manual page item.
TEST(OptionTable, AuthHelpAndPageNameEveryMechanism)
{
    std::string help = help_text(*find_row("auth")), page;
    for (const PageOption& option : page_options(page_lines()))
        if (option.head == "--auth MECH")
            page = option.text;
    std::replace(help.begin(), help.end(), '\n', ' ');
    const std::string& list = auth_choice_list();
    for (std::size_t at = 0; at < list.size();) {
        std::size_t end = list.find_first_of(", ", at);
        end = end == std::string::npos ? list.size() : end;
        const std::string name = list.substr(at, end - at);
        if (!name.empty() && name != "or") {
            EXPECT_NE(help.find(name), std::string::npos) << name << " is not in --auth's help";
            EXPECT_NE(page.find(name), std::string::npos) << name << " is not in the manual's --auth";
        }
        at = end + 1;
    }
}

// The rows the system file's secrets are bound by are rows of the table.
TEST(OptionTable, SecretAndRouteRowsAreRowsOfTheTable)
{
    for (std::size_t i = 0; i < kSecretRowCount; ++i)
        EXPECT_NE(find_row(kSecretRows[i]), nullptr) << kSecretRows[i];
    for (std::size_t i = 0; i < kRouteRowCount; ++i)
        EXPECT_NE(find_row(kRouteRows[i]), nullptr) << kRouteRows[i];
}

// --print-settings: one line for each row, in the table's order, with every row given by the
// accounts file; no secret value among them.
TEST(OptionTable, SettingsReportHasEveryRowAndNoSecret)
{
    Layer options{Layer::Source::Options, "the command line", {}};
    Layer environment{Layer::Source::Environment, "the environment", {}};
    Layer file{Layer::Source::AccountsFile, "config", {}};
    for (std::size_t i = 0; i < kOptionRowCount; ++i) {
        const std::string key = kOptionRows[i].key;
        file.values[key] = {key == "proxy" ? "socks5h://u:pr0xy-value@127.0.0.1"
                            : key == "password" || key == "oauth2-token" ? "s3cret-value" : "v-" + key};
        file.where[key] = "config:" + std::to_string(i + 1);
    }
    const Layer* const layers[3] = {&options, &environment, &file};
    std::istringstream report(settings_report(layers));
    std::size_t row = 0;
    for (std::string line; std::getline(report, line); ++row) {
        ASSERT_LT(row, kOptionRowCount) << line;
        const OptionRow& r = kOptionRows[row];
        EXPECT_EQ(line.rfind(std::string(r.key) + (r.merge == Merge::Early ? "  (not set)" : " = "), 0), 0u) << line;
        EXPECT_EQ(line.find("s3cret-value"), std::string::npos) << line;
        EXPECT_EQ(line.find("pr0xy-value"), std::string::npos) << line;
    }
    EXPECT_EQ(row, kOptionRowCount);
}

// A secret of the system-wide file is used only with the route that file gives: one row per
// combination of where the secret and one route setting come from.
struct BindingRow {
    const char* name;
    const char* secretKey;
    Layer::Source secretSource;
    bool secretFromSystem;
    const char* routeKey;
    Layer::Source routeSource;
    bool routeFromSystem;
    const char* refusal; // the start of the line, or "" when allowed
};

class SystemSecrets : public ::testing::TestWithParam<BindingRow> {};

TEST_P(SystemSecrets, StayWithTheirRoute)
{
    const BindingRow& r = GetParam();
    Layer options{Layer::Source::Options, "the command line", {}};
    Layer environment{Layer::Source::Environment, "the environment", {}};
    Layer file{Layer::Source::AccountsFile, "/home/u/.config/qelmail/config", {}};
    Layer* const all[3] = {&options, &environment, &file};
    auto give = [&all](Layer::Source source, const char* key, bool fromSystem) {
        Layer& layer = *all[static_cast<int>(source)];
        layer.values[key] = {"x"};
        layer.where[key] = fromSystem ? "/etc/qelmail/config:3" : "/home/u/.config/qelmail/config:2";
        if (fromSystem)
            layer.fromSystem.insert(key);
    };
    if (r.secretSource != Layer::Source::AccountsFile) // the system's login, under the one given
        give(Layer::Source::AccountsFile, "password-file", true);
    give(r.secretSource, r.secretKey, r.secretFromSystem);
    give(r.routeSource, r.routeKey, r.routeFromSystem);
    const Layer* const layers[3] = {&options, &environment, &file};
    std::string error;
    EXPECT_EQ(check_system_secrets(layers, error), *r.refusal == '\0') << error;
    EXPECT_EQ(error.rfind(r.refusal, 0), 0u) << error;
}

using S = Layer::Source;
INSTANTIATE_TEST_SUITE_P(
    Rows, SystemSecrets,
    ::testing::Values(
        BindingRow{"UsersHost", "password-file", S::AccountsFile, true, "host", S::AccountsFile, false,
                   "\"host\" in /home/u/.config/qelmail/config:2 would take the password-file that "
                   "/etc/qelmail/config:3 gives"},
        BindingRow{"OptionsPort", "password-file", S::AccountsFile, true, "port", S::Options, false, "--port would"},
        BindingRow{"EnvironmentUser", "password-file", S::AccountsFile, true, "user", S::Environment, false,
                   "QELMAIL_USER would"},
        BindingRow{"SystemsOwnRoute", "password-cmd", S::AccountsFile, true, "host", S::AccountsFile, true, ""},
        BindingRow{"UsersOwnSecret", "password-cmd", S::AccountsFile, false, "host", S::AccountsFile, false, ""},
        BindingRow{"AnOptionsSecretOverTheSystems", "password-cmd", S::Options, false, "host", S::Options, false, ""},
        BindingRow{"RefreshTokenAndTheUsersEndpoint", "oauth2-refresh-token-file", S::AccountsFile, true,
                   "oauth2-token-endpoint", S::AccountsFile, false, "\"oauth2-token-endpoint\" in"},
        BindingRow{"ClientSecretAndTheUsersClient", "oauth2-client-secret-file", S::AccountsFile, true,
                   "oauth2-client-id", S::AccountsFile, false, "\"oauth2-client-id\" in"},
        BindingRow{"ClientKeyAndTheUsersSocket", "tls-key", S::AccountsFile, true, "unix-socket", S::Options, false,
                   "--unix-socket would"},
        BindingRow{"ThePinAndTheCaAreRoutes", "password", S::AccountsFile, true, "tls-pin", S::AccountsFile, false,
                   "\"tls-pin\" in"},
        BindingRow{"TheUsersFingerprintOrProtocol", "password-file", S::AccountsFile, true, "tls-fingerprint",
                   S::AccountsFile, false, "\"tls-fingerprint\" in"},
        BindingRow{"AnOptionsProtocol", "password-file", S::AccountsFile, true, "protocol", S::Options, false,
                   "--protocol would"},
        BindingRow{"TheUsersFromIsNoRoute", "password", S::AccountsFile, true, "from", S::AccountsFile, false, ""}),
    [](const ::testing::TestParamInfo<BindingRow>& info) { return std::string(info.param.name); });
