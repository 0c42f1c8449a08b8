/*
 * Turns the command line, the environment and an accounts file into one Settings object, or into a
 * one-line error with an exit status. load_settings drives it: it parses the options, collects the
 * environment, has load_account read one section of the file, then merges the three as string maps
 * and checks the result. Values that just one or two sources can give, such as recipients and the
 * OAuth2 token, bypass the maps and go straight into Settings. Defaults that depend on other
 * settings are filled in last, because they need the merged values.
 */
#include "settings.h"

#include "mail_text.h"

#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

namespace qelmail {

namespace {

// Settings that options, environment variables and the accounts file can all give.
struct Layer {
    // A key that is present with an empty value still counts as given, so an empty QELMAIL_HOST
    // hides the host from the accounts file.
    std::map<std::string, std::string> values;
    bool has(const char* key) const { return values.count(key) != 0; }
};

// The keys load_account accepts; others stop the load with an error. A key added here also has to
// be picked up in load_settings, or it is accepted and then has no effect.
const char* const kFileKeys[] = {"host", "port", "tls", "cacert", "user", "from", "password", "password-cmd",
                                 "password-file", "timeout"};

// Numbering starts at 1000, above any character code, so these values cannot collide with 'h',
// 'V', ':' or '?' as getopt_long returns them.
enum Option {
    kHost = 1000, kPort, kTls, kCacert, kUser, kPasswordFile, kPasswordCmd, kOAuth2TokenFile, kFrom, kTo, kCc,
    kBcc, kTrace, kTimeout, kSubject, kBody, kBodyFile, kAttach, kCharset, kName, kDryRun, kCheck, kQuiet,
    kNoStandardHeaders, kConfig, kAccount, kHelp, kVersion
};

// getopt_long finds the end of the table by its all-zero last row. It also accepts unambiguous
// abbreviations of long names, so a new name sharing a prefix with an old one can break a short
// form that worked before.
const option kOptions[] = {
    {"host", required_argument, nullptr, kHost},
    {"port", required_argument, nullptr, kPort},
    {"tls", required_argument, nullptr, kTls},
    {"cacert", required_argument, nullptr, kCacert},
    {"user", required_argument, nullptr, kUser},
    {"password-file", required_argument, nullptr, kPasswordFile},
    {"password-cmd", required_argument, nullptr, kPasswordCmd},
    {"oauth2-token-file", required_argument, nullptr, kOAuth2TokenFile},
    {"from", required_argument, nullptr, kFrom},
    {"to", required_argument, nullptr, kTo},
    {"cc", required_argument, nullptr, kCc},
    {"bcc", required_argument, nullptr, kBcc},
    {"trace", no_argument, nullptr, kTrace},
    {"timeout", required_argument, nullptr, kTimeout},
    {"subject", required_argument, nullptr, kSubject},
    {"body", required_argument, nullptr, kBody},
    {"body-file", required_argument, nullptr, kBodyFile},
    {"attach", required_argument, nullptr, kAttach},
    {"charset", required_argument, nullptr, kCharset},
    {"name", required_argument, nullptr, kName},
    {"dry-run", no_argument, nullptr, kDryRun},
    {"check", no_argument, nullptr, kCheck},
    {"quiet", no_argument, nullptr, kQuiet},
    {"no-standard-headers", no_argument, nullptr, kNoStandardHeaders},
    {"config", required_argument, nullptr, kConfig},
    {"account", required_argument, nullptr, kAccount},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

std::string trim(const std::string& text)
{
    // The carriage return is included so that lines from a file with CRLF endings, which getline
    // leaves with a trailing "\r", read the same as others.
    const char* space = " \t\r\n";
    const std::size_t first = text.find_first_not_of(space);
    // Blank text has to leave here, since substr would throw with npos as its start.
    if (first == std::string::npos)
        return "";
    // For " a b " the first kept index is 1 and the last is 3, so the length is 3 - 1 + 1 = 3 and
    // the result is "a b".
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Empty items are dropped: "a@x, ,b@y" gives two entries, and text made only of commas and blanks
// gives none.
std::vector<std::string> split_commas(const std::string& text)
{
    std::vector<std::string> items;
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = text.find(',', at);
        const std::string item = trim(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (!item.empty())
            items.push_back(item);
        if (comma == std::string::npos)
            return items;
        // After a trailing comma this equals the text's length, which substr still accepts; it
        // yields an empty item and the loop ends.
        at = comma + 1;
    }
}

std::string config_path(const std::string& given)
{
    if (!given.empty())
        return given;
    // An empty variable is treated like an unset one, otherwise the path would start at the root
    // directory.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        return std::string(xdg) + "/qelmail/config";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.config/qelmail/config";
    // With no place to look, the empty path fails to open as a file that does not exist, which
    // load_account accepts when neither a file nor an account was named.
    return "";
}

// "~/" at the start of a path in the accounts file means the home directory, as in a shell.
std::string expand_home(const std::string& path)
{
    const char* home = std::getenv("HOME");
    // Only the "~" is cut, so with HOME=/home/u the path "~/ca.pem" becomes "/home/u" + "/ca.pem".
    // A form such as "~bob/x" stays as it is.
    if (path.compare(0, 2, "~/") == 0 && home && *home)
        return std::string(home) + path.substr(1);
    return path;
}

// Reads one section of the accounts file: "[name]" headers, "key = value" lines, '#' or ';'
// comments. `explicitFile`: the user named the file, so it must exist.
bool load_account(const std::string& path, bool explicitFile, const std::string& account, Layer& layer,
                  std::string& error, int& status)
{
    std::ifstream in(path);
    if (!in) {
        // A missing default file just means no settings from it. Once an account is named the file
        // is needed, and a file that exists but cannot be opened is an error in each case. errno
        // has to be read before another call can change it.
        if (!explicitFile && errno == ENOENT && account.empty())
            return true;
        error = "cannot read accounts file " + path + ": " + std::strerror(errno);
        status = explicitFile || !account.empty() ? kExitNoInput : kExitUsage;
        return false;
    }
    const std::string wanted = account.empty() ? "default" : account;
    std::string section;
    bool found = false;
    bool holdsPassword = false; // in any section: the file is just as readable whichever is used
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string text = trim(line);
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (text.empty() || text[0] == '#' || text[0] == ';')
            continue;
        if (text.front() == '[') {
            // The size test rejects "[" and "[]". A header of blanks such as "[ ]" passes but
            // leaves the section name empty, so a setting after it is reported as outside a
            // section.
            if (text.back() != ']' || text.size() < 3) {
                error = where + "cannot parse section header " + quote_for_error(text);
                status = kExitUsage;
                return false;
            }
            section = trim(text.substr(1, text.size() - 2));
            // A section may appear more than once: its parts are merged, and a key repeated later
            // replaces the earlier value.
            found = found || section == wanted;
            continue;
        }
        // The split is at the first '=', so a value may contain more of them: "password-cmd = get
        // a=b" gives the value "get a=b". A '#' inside a value is kept too, as comments are
        // recognised only at the start of a line.
        const std::size_t equals = text.find('=');
        if (equals == std::string::npos || section.empty()) {
            error = where + (section.empty() ? "setting outside a [section]: " : "expected \"key = value\": ") +
                    quote_for_error(text);
            status = kExitUsage;
            return false;
        }
        const std::string key = trim(text.substr(0, equals));
        // Keys are checked in unused sections as well, so a misspelt key anywhere in the file
        // stops the load.
        bool known = false;
        for (const char* k : kFileKeys)
            known = known || key == k;
        if (!known) {
            error = where + "unknown setting " + quote_for_error(key);
            status = kExitUsage;
            return false;
        }
        holdsPassword = holdsPassword || key == "password";
        if (section == wanted)
            layer.values[key] = trim(text.substr(equals + 1));
    }
    // A file without [default] is fine as long as no account was asked for; the layer then stays
    // empty.
    if (!found && !account.empty()) {
        error = "no account [" + account + "] in " + path;
        status = kExitUsage;
        return false;
    }
    // Only values from the file need this: on the command line the shell has usually expanded "~"
    // already. password-cmd is left alone because a shell runs it.
    for (const char* key : {"cacert", "password-file"})
        if (layer.has(key))
            layer.values[key] = expand_home(layer.values[key]);
    if (holdsPassword) {
        // A password kept in the file itself: only its owner may read it.
        struct stat st;
        // The mask keeps the group and other bits: mode 0640 leaves 040 and is refused, mode 0600
        // leaves 0 and passes.
        if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
            error = "accounts file " + path + " holds a password and others can read it; chmod 600 it";
            status = kExitNoInput;
            return false;
        }
    }
    return true;
}

// Accepts plain digits only, without sign or blanks. `value` is written even when the number is
// out of range, so callers must not use it after a false return.
bool parse_long(const std::string& text, long low, long high, long& value)
{
    // Nine digits give at most 999999999, which fits a 32-bit long, so strtol cannot overflow.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::strtol(text.c_str(), nullptr, 10);
    return value >= low && value <= high;
}

} // namespace

// The steps depend on their order: options come first because they name the accounts file and
// section, and the checks come after the merge. `s` is expected to arrive with its defaults, and
// may be partly filled after a failure.
bool load_settings(int argc, char** argv, Settings& s, std::string& error, int& status)
{
    Layer opts;
    std::string configFile;
    std::string account;
    // Set in advance for the failures below that do not set their own; it also stays at this value
    // on success, so it means something only when false is returned.
    status = kExitUsage;
    opterr = 0;
    optind = 1;
    int c;
    // The '+' stops parsing at the first word that is not an option, and the ':' after it makes a
    // missing value come back as ':' instead of '?'.
    while ((c = getopt_long(argc, argv, "+:hV", kOptions, nullptr)) != -1) {
        // optarg is null for options that take no value, and a std::string must not be built from
        // a null pointer.
        const std::string arg = optarg ? optarg : "";
        switch (c) {
        case kHost: opts.values["host"] = arg; break;
        case kPort: opts.values["port"] = arg; break;
        case kTls: opts.values["tls"] = arg; break;
        case kCacert: opts.values["cacert"] = arg; break;
        case kUser: opts.values["user"] = arg; break;
        case kFrom: opts.values["from"] = arg; break;
        case kTimeout: opts.values["timeout"] = arg; break;
        case kPasswordFile: opts.values["password-file"] = arg; break;
        case kPasswordCmd: opts.values["password-cmd"] = arg; break;
        case kOAuth2TokenFile: s.oauth2TokenFile = arg; break;
        // Address and attachment options add to a list when repeated; for the other options with a
        // value the last one wins.
        case kTo: s.to.push_back(arg); break;
        case kCc: s.cc.push_back(arg); break;
        case kBcc: s.bcc.push_back(arg); break;
        case kTrace: s.trace = true; break;
        // subject, body and name are optionals, so an explicitly empty text still differs from an
        // option that was not given.
        case kSubject: s.subject = arg, s.anyContent = true; break;
        case kBody: s.body = arg, s.anyContent = true; break;
        case kBodyFile: s.bodyFile = arg, s.anyContent = true; break;
        case kAttach: s.attachments.push_back(arg), s.anyContent = true; break;
        case kCharset: s.charset = arg, s.anyContent = true; break;
        case kName: s.displayName = arg, s.anyContent = true; break;
        case kDryRun: s.dryRun = true; break;
        case kCheck: s.check = true; break;
        case kQuiet: s.quiet = true; break;
        case kNoStandardHeaders: s.standardHeaders = false; break;
        case kConfig: configFile = arg; break;
        case kAccount: account = arg; break;
        case 'h':
        case kHelp: s.help = true; break;
        case 'V':
        case kVersion: s.version = true; break;
        case ':':
            // A value can only be missing when the option is the last argument, and optind has
            // already moved past it.
            error = std::string("option ") + argv[optind - 1] + " needs a value";
            return false;
        default:
            if (optopt)
                error = std::string("unknown option -") + static_cast<char>(optopt);
            else
                error = std::string(std::strchr(argv[optind - 1], '=') ? "option does not take a value or is unknown: "
                                                                          : "unknown option ") +
                        argv[optind - 1];
            error += " (see qelmail --help)";
            return false;
        }
    }
    if (optind < argc) {
        error = std::string("unexpected argument ") + quote_for_error(argv[optind]) + " (see qelmail --help)";
        return false;
    }
    // Leaves before the environment and the file are read, so help works even with a broken
    // accounts file. Nothing has been merged or checked here, so callers must look at these two
    // flags first.
    if (s.help || s.version)
        return true;
    if (s.body && !s.bodyFile.empty()) {
        error = "give --body or --body-file, not both";
        return false;
    }
    // The conflict is an error only between options; across sources, precedence settles it.
    if (opts.has("password-file") && opts.has("password-cmd")) {
        error = "give --password-file or --password-cmd, not both";
        return false;
    }

    Layer env;
    const struct {
        const char* name;
        const char* key;
    } envKeys[] = {{"QELMAIL_HOST", "host"},     {"QELMAIL_PORT", "port"}, {"QELMAIL_TLS", "tls"},
                   {"QELMAIL_CACERT", "cacert"}, {"QELMAIL_USER", "user"}, {"QELMAIL_FROM", "from"},
                   {"QELMAIL_TIMEOUT", "timeout"}, {"QELMAIL_PASSWORD", "password"}};
    for (const auto& e : envKeys)
        if (const char* v = std::getenv(e.name))
            env.values[e.key] = v;

    Layer file;
    if (!load_account(config_path(configFile), !configFile.empty(), account, file, error, status))
        return false;
    status = kExitUsage;

    // Options beat environment variables, which beat the accounts file.
    const Layer* layers[] = {&opts, &env, &file};
    // When no layer has the key, `out` is left untouched, which is how defaults such as port "465"
    // survive. With QELMAIL_PORT=587 and "port = 25" in the file, the result is 587.
    auto pick = [&](const char* key, std::string& out) {
        for (const Layer* l : layers)
            if (l->has(key)) {
                out = l->values.at(key);
                return;
            }
    };
    pick("host", s.host);
    pick("port", s.port);
    pick("tls", s.tls);
    pick("cacert", s.cacert);
    pick("user", s.user);
    pick("from", s.from);
    std::string timeout;
    pick("timeout", timeout);
    // The password sources are chosen as a group, from the first layer that has one of them.
    // Picking each key separately could combine QELMAIL_PASSWORD with a password-file from the
    // accounts file and set two sources at once. Within one layer, the file comes before the
    // command and the command before the password.
    for (const Layer* l : layers) {
        if (l->has("password-file") || l->has("password-cmd") || l->has("password")) {
            if (l->has("password-file"))
                s.passwordFile = l->values.at("password-file");
            else if (l->has("password-cmd"))
                s.passwordCmd = l->values.at("password-cmd");
            else
                s.password = l->values.at("password");
            break;
        }
    }
    if (const char* token = std::getenv("QELMAIL_OAUTH2_TOKEN"); token && s.oauth2TokenFile.empty())
        s.oauth2Token = token;
    // The variable can only switch tracing on; any value but "1" leaves --trace in effect.
    if (const char* trace = std::getenv("QELMAIL_TRACE"); trace && std::strcmp(trace, "1") == 0)
        s.trace = true;
    // QELMAIL_TO is a fallback for the whole list and is never added to --to.
    if (s.to.empty())
        if (const char* to = std::getenv("QELMAIL_TO"))
            s.to = split_commas(to);

    if (!is_port_number(s.port)) {
        error = "port " + quote_for_error(s.port) + " is not a number from 1 to 65535";
        return false;
    }
    if (s.tls != "auto" && s.tls != "implicit" && s.tls != "starttls" && s.tls != "none") {
        error = "TLS mode " + quote_for_error(s.tls) + " is not one of auto, implicit, starttls, none";
        return false;
    }
    // An empty text keeps the default of 60. "90" is stored as 90, while "0" and "1.5" are
    // refused.
    if (!timeout.empty() && !parse_long(timeout, 1, 86400, s.timeout)) {
        error = "timeout " + quote_for_error(timeout) + " is not a whole number of seconds from 1 to 86400";
        return false;
    }
    // The sender must be settled before the recipients, since they fall back on it: with just a
    // login me@x, the mail goes from me@x to me@x.
    if (s.from.empty())
        s.from = s.user;
    if (s.to.empty() && !s.from.empty())
        s.to.push_back(s.from);
    // A dry run contacts no server and so needs no host, while --check does need one.
    if (!s.dryRun && s.host.empty()) {
        error = "no SMTP server: give --host HOST or set QELMAIL_HOST";
        return false;
    }
    if (s.from.empty() && !s.check && !s.dryRun) {
        error = "no sender: give --from ADDRESS or --user LOGIN";
        return false;
    }
    return true;
}

// The text is a string literal, so the caller must not free it. The defaults it quotes (465, 60,
// gb2312) are written out by hand and have to be changed together with those in Settings.
const char* usage_text()
{
    return "Usage: qelmail [OPTION]...\n"
           "Send one mail through an SMTP server. Settings come from options, then QELMAIL_*\n"
           "environment variables, then the accounts file.\n"
           "\n"
           "Server and account:\n"
           "  --host HOST               SMTP server host (QELMAIL_HOST); required\n"
           "  --port PORT               server port, default 465 (QELMAIL_PORT)\n"
           "  --tls MODE                auto, implicit, starttls or none (QELMAIL_TLS); auto: implicit\n"
           "                            TLS on port 465, required STARTTLS on any other port\n"
           "  --cacert FILE             CA certificates to verify the server with (QELMAIL_CACERT)\n"
           "  --user LOGIN              login name; without one, no authentication (QELMAIL_USER)\n"
           "  --password-file FILE      password from the file's first line (or QELMAIL_PASSWORD);\n"
           "                            without either, asked on the terminal\n"
           "  --password-cmd CMD        password from the first line CMD prints (run by /bin/sh -c)\n"
           "  --oauth2-token-file FILE  OAuth2 bearer token instead of a password\n"
           "                            (or QELMAIL_OAUTH2_TOKEN)\n"
           "  --timeout SECONDS         connect and stall limit, default 60 (QELMAIL_TIMEOUT)\n"
           "  --config FILE             accounts file, default $XDG_CONFIG_HOME/qelmail/config\n"
           "  --account NAME            the accounts file's section to use, default [default]\n"
           "\n"
           "Addresses:\n"
           "  --from ADDRESS            sender, default the login name (QELMAIL_FROM)\n"
           "  --to ADDRESS              recipient, repeatable, default the sender\n"
           "                            (QELMAIL_TO, comma-separated)\n"
           "  --cc ADDRESS              Cc recipient, repeatable\n"
           "  --bcc ADDRESS             Bcc recipient, repeatable (envelope only)\n"
           "\n"
           "Content (with none of these, the demonstration mail is sent):\n"
           "  --subject TEXT            subject\n"
           "  --body TEXT               HTML body\n"
           "  --body-file FILE          HTML body from a file\n"
           "  --attach PATH             attachment, repeatable\n"
           "  --charset LABEL           charset of subject, body and names, default gb2312\n"
           "  --name DISPLAY            sender's display name\n"
           "\n"
           "Behaviour:\n"
           "  --dry-run                 write the composed message to standard output, send nothing\n"
           "  --check                   connect, negotiate TLS and log in, then quit without sending\n"
           "  --no-standard-headers     leave out the Date and Message-ID header lines\n"
           "  --trace                   protocol trace on standard error, credentials redacted\n"
           "                            (QELMAIL_TRACE=1)\n"
           "  --quiet                   no progress indicator\n"
           "  --help                    this text\n"
           "  --version                 version information\n"
           "\n"
           "Exit status: 0 sent; 64 bad options or missing setting; 65 a field check failed;\n"
           "66 an attachment, body or password file cannot be read; 69 server unreachable, TLS failed\n"
           "or mail refused; 75 temporary failure (4xx reply, timeout); 77 login refused.\n";
}

} // namespace qelmail
