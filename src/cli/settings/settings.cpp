#include "settings/settings.h"

#include "settings/accounts_file.h"
#include "delivery/exit_status.h"
#include "qelmail/QelSmtpMail.h"
#include "text/mail_text.h"
#include "settings/option_table.h"
#include "settings/settings_report.h"
#include "settings/system_secrets.h"
#include "oauth2/oauth2_config.h"
#include "sendmail/local_identity.h"

#include <curl/curl.h>
#include <getopt.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <vector>

namespace qelmail {

namespace {

// Returns false in all cases, so that read_options can pass the result straight on.
bool unknown_option_error(char** argv, std::string& error)
{
    const char* arg = argv[optind - 1];
    // --sendmail is no row of the table, so getopt_long rejects it like any unknown word. It gets
    // its own message because it does exist, but only as the first argument.
    if (std::strcmp(arg, "--sendmail") == 0) {
        error = "--sendmail must be the first argument";
        return false;
    }
    if (optopt)
        error = std::string("unknown option -") + static_cast<char>(optopt);
    else
        error = std::string(std::strchr(arg, '=') ? "option does not take a value or is unknown: " : "unknown option ") + arg;
    error += " (see qelmail --help)";
    return false;
}

// The command line as a layer; -h and -V are the short forms of --help and --version.
bool read_options(int argc, char** argv, Layer& layer, std::string& error)
{
    // The long options are made from the table, with the row's index plus 1000 as the code:
    // "port", at index 1, is 1001. The offset keeps the codes apart from the characters 'h', 'V',
    // ':' and '?' that getopt_long also returns.
    std::vector<option> longOptions;
    for (std::size_t i = 0; i < kOptionRowCount; ++i)
        if (kOptionRows[i].option)
            longOptions.push_back({kOptionRows[i].key, kOptionRows[i].metavar ? required_argument : no_argument, nullptr,
                                   static_cast<int>(1000 + i)});
    // getopt_long takes no length; it stops at this all-zero entry.
    longOptions.push_back({nullptr, 0, nullptr, 0});
    // Silences getopt's own messages, since the error is reported through `error`. optind is
    // shared by the whole process, so it is set back for each call to read argv from its start.
    opterr = 0;
    optind = 1;
    int c;
    // The '+' ends the scan at the first word that is no option, without reordering argv. The ':'
    // after it makes a missing value come back as ':', apart from the '?' of an unknown option.
    while ((c = getopt_long(argc, argv, "+:hV", longOptions.data(), nullptr)) != -1) {
        if (c == 'h' || c == 'V') {
            layer.values[c == 'h' ? "help" : "version"].push_back("1");
        } else if (c >= 1000) {
            // Undoes the offset to get the row back. The layer uses the row's full key, so an
            // unambiguous abbreviation such as --subj lands under "subject". An option with a
            // value takes the next word whatever it looks like: "--host --port" sets the host to
            // "--port".
            const OptionRow& row = kOptionRows[c - 1000];
            layer.values[row.key].push_back(row.metavar ? optarg : "1");
        } else if (c == ':') {
            error = std::string("option ") + argv[optind - 1] + " needs a value";
            return false;
        } else {
            return unknown_option_error(argv, error);
        }
    }
    // Words left over after the options are an error, as recipients are given with --to.
    if (optind < argc) {
        error = std::string("unexpected argument ") + quote_for_error(argv[optind]) + " (see qelmail --help)";
        return false;
    }
    return true;
}

Layer read_environment()
{
    Layer layer{Layer::Source::Environment, "the environment", {}};
    for (std::size_t i = 0; i < kOptionRowCount; ++i) {
        const OptionRow& row = kOptionRows[i];
        // Being set is what counts. QELMAIL_HOST set to nothing still puts an empty value in the
        // layer, and that hides the host of the accounts file.
        const char* value = row.env ? std::getenv(row.env) : nullptr;
        if (!value)
            continue;
        layer.values[row.key].push_back(value);
    }
    return layer;
}

// Each value is applied, also for rows where the last one wins, so "--port x --port 25" fails on
// the x although 25 would replace it. Values applied before a failure stay in `s`.
bool apply_values(Settings& s, const OptionRow& row, const std::vector<std::string>& values, std::string& error)
{
    for (const std::string& v : values)
        if (!row.apply(s, v, error))
            return false;
    return true;
}

// The one merge: for each row the highest layer that has it, else the row's default; for the
// secret, the highest layer that names any source of it, and only one source there.
bool merge_layers(const Layer* const (&layers)[3], Settings& s, std::string& error)
{
    for (std::size_t i = 0; i < kOptionRowCount; ++i) {
        const OptionRow& row = kOptionRows[i];
        if (row.merge == Merge::Secret || row.merge == Merge::Early)
            continue;
        const Layer* const* layer = std::find_if(std::begin(layers), std::end(layers),
                                                 [&row](const Layer* l) { return l->has(row.key); });
        if (layer != std::end(layers) ? !apply_values(s, row, (*layer)->values.at(row.key), error)
                                      : row.fallback && !row.apply(s, row.fallback, error))
            return false;
        if (layer != std::end(layers) && row.key == std::string("oauth2-client-secret-file"))
            s.oauth2.clientSecretShared = (*layer)->fromSystem.count(row.key) != 0;
    }
    for (const Layer* layer : layers) {
        const OptionRow* chosen = nullptr;
        for (std::size_t i = 0; i < kOptionRowCount; ++i) {
            const OptionRow& row = kOptionRows[i];
            if (row.merge != Merge::Secret || !layer->has(row.key))
                continue;
            if (chosen) {
                error = "give " + spelled(*layer, *chosen) + " or " + spelled(*layer, row) + ", not both";
                return false;
            }
            chosen = &row;
        }
        if (chosen) {
            if (!apply_values(s, *chosen, {layer->values.at(chosen->key).back()}, error))
                return false;
            s.secret.namedBySystemFile = layer->fromSystem.count(chosen->key) != 0;
            return true;
        }
    }
    return true;
}

// The queue's list and flush send no new mail: options that make one have no place there.
bool check_modes(const Settings& s, const Layer& options, bool queueNeeded, std::string& error)
{
    if (s.flushQueue + s.listQueue + s.check + s.dryRun + s.serverInfo + s.authorize + s.storePassword +
            !s.etrn.empty() + !s.configure.empty() > 1) {
        error = "give only one of --flush-queue, --list-queue, --check, --dry-run, --serverinfo, --authorize, "
                "--store-password, --etrn, --configure";
        return false;
    }
    if (s.due && !s.flushQueue) {
        error = "--due applies only to --flush-queue";
        return false;
    }
    if (!s.flushQueue && !s.listQueue)
        return true;
    const std::string mode = s.flushQueue ? "--flush-queue" : "--list-queue";
    if (s.queue.empty() && queueNeeded) {
        error = mode + " needs --queue DIR (or \"queue\" in the accounts file)";
        return false;
    }
    for (std::size_t i = 0; i < kOptionRowCount; ++i) {
        const OptionRow& row = kOptionRows[i];
        if ((row.use == Use::Compose || row.use == Use::NewMail) && options.has(row.key)) {
            error = std::string("--") + row.key + " has no use with " + mode + ", which works on the mail already queued";
            return false;
        }
    }
    return true;
}

// The server, the login and the connection's extras, once the sender is known; `needsSender`: the
// run sends a new mail, which must have one.
Problem check_route(const Settings& s, bool needsSender)
{
    if (!s.dryRun && !s.listQueue && s.host.empty())
        return {Trouble::Usage, "no SMTP server: give --host HOST or set QELMAIL_HOST"};
    if (s.from.empty() && needsSender)
        return {Trouble::Usage, "no sender: give --from ADDRESS or --user LOGIN"};
    if (!s.host.empty())
        if (std::string error = host_error(s.host); !error.empty())
            return {Trouble::BadData, error};
    if (s.tlsCert.empty() != s.tlsKey.empty())
        return {Trouble::Usage, "give --tls-cert and --tls-key together"};
    const bool tokenMechanism = s.auth == "xoauth2" || s.auth == "oauthbearer";
    if (!s.user.empty() && !s.auth.empty() && s.auth != "auto" && tokenMechanism != s.secret.IsToken())
        return {Trouble::Usage,
                "--auth " + s.auth + " needs " +
                    (tokenMechanism ? "an OAuth2 token (--oauth2-token-file or QELMAIL_OAUTH2_TOKEN)"
                                    : "a password, not an OAuth2 token")};
    if (!s.proxy.empty() && !s.unixSocket.empty())
        return {Trouble::Usage, "give --proxy or --unix-socket, not both"};
    if (!s.dryRun && !s.listQueue && !s.serverInfo && s.tls == CQelSmtpMail::TlsMode::None && !s.user.empty())
        return {Trouble::Usage, insecure_login_error(s.user)};
    return {};
}

// Rules between settings, after the merge. `entryAccount`: loaded for a queued mail's account.
Problem check_settings(Settings& s, const Layer& options, MissingQueue missingQueue, bool entryAccount)
{
    if (options.has("body") && options.has("body-file"))
        return {Trouble::Usage, "give --body or --body-file, not both"};
    if (options.has("text") && options.has("text-file"))
        return {Trouble::Usage, "give --text or --text-file, not both"};
    if (s.bodyFile == "-" && s.textFile == "-")
        return {Trouble::Usage, "standard input can be read once: give - to --body-file or to --text-file, not both"};
    // The accounts file's charset is the default for content; only the option is content itself.
    s.anyContent = s.anyContent || options.has("charset");
    std::string error;
    if (!check_modes(s, options, missingQueue == MissingQueue::Refused && !entryAccount, error))
        return {Trouble::Usage, error};
    if (!s.configure.empty())
        return {}; // asks DNS and HTTPS servers only
    if (!complete_oauth2_settings(s, error))
        return {Trouble::Usage, error};
    if (s.authorize)
        return {}; // talks to the OAuth2 provider only
    if (s.storePassword) {
        if (s.host.empty() || s.user.empty())
            return {Trouble::Usage,
                    "--store-password needs the account's host and user (--host and --user, or the accounts file)"};
        return {}; // asks the terminal and talks to the keyring only
    }
    const bool queuedMail = s.flushQueue || s.listQueue; // the entries have their own envelopes
    if (queuedMail && s.queue.empty() && missingQueue == MissingQueue::Empty && !entryAccount)
        return {}; // no queue, so nothing to list, send or connect to
    std::string from;
    if (!expand_sender_template(s.from, from, error))
        return {Trouble::Usage, error};
    s.from = complete_sender(from, s.mailDomain);
    // --check and --etrn log in and --serverinfo looks: with no mail there is no sender or recipient
    // to make of the login (which may be a local name no alias resolves).
    const bool mail = !s.check && !s.serverInfo && s.etrn.empty();
    if (s.from.empty() && mail)
        s.from = s.user;
    if (s.to.empty() && !s.from.empty() && mail)
        s.to.push_back(s.from);
    return check_route(s, mail && !s.dryRun && !queuedMail && !s.senderPerMessage);
}

} // namespace

Problem read_command_line(int argc, char** argv, Layer& options)
{
    options = Layer{Layer::Source::Options, "the command line", {}};
    std::string error;
    if (!read_options(argc, argv, options, error))
        return {Trouble::Usage, error};
    for (std::size_t i = 0; i < kOptionRowCount; ++i)
        if (kOptionRows[i].use == Use::Standing && options.has(kOptionRows[i].key))
            return {Trouble::Usage, std::string("--") + kOptionRows[i].key +
                                        " is for a message that comes whole (sendmail mode): a mail composed from "
                                        "options gets its header from qelmail"};
    return {};
}

Problem load_settings(const Layer& options, Settings& s, const std::string* account, MissingQueue missingQueue)
{
    std::string error;
    for (const char* key : {"help", "version", "verbose", "config", "account", "print-settings"})
        if (options.has(key) && !apply_values(s, *find_row(key), options.values.at(key), error))
            return {Trouble::Usage, error};
    if (s.verbose && !s.version)
        return {Trouble::Usage, "--verbose goes with --version only (see qelmail --help)"};
    if (s.help || s.version)
        return {};
    if (account)
        s.account = *account;
    const Layer environment = read_environment();
    Layer file{Layer::Source::AccountsFile, "", {}};
    if (Problem p = load_accounts_file(s.configFile, s.account, file); !p.ok())
        return p;
    const Layer* const layers[3] = {&options, &environment, &file};
    for (const char* key : {"host", "port", "tls", "user"})
        s.routeGiven = s.routeGiven || options.has(key) || environment.has(key);
    if (!merge_layers(layers, s, error) || !check_system_secrets(layers, error))
        return {Trouble::Usage, error};
    // What is printed is what the layers resolved to; what the rules between settings would
    // still refuse is for the reader to see.
    if (s.printSettings) {
        s.settingsReport = settings_report(layers, account);
        return {};
    }
    if (Problem p = settle_sender_rule(s, options, environment, file); !p.ok())
        return p;
    return check_settings(s, options, missingQueue, account != nullptr);
}

// The help text of the "media-types" row spells out this path too, so the two have to change
// together.
const char* const kSystemMediaTypes = "/etc/mime.types";

std::string mail_charset(const Settings& s)
{
    // The demonstration mail ignores a charset from the accounts file. --charset on the command
    // line never ends here, because check_settings counts it as content; this must therefore be
    // called after load_settings.
    if (!s.anyContent)
        return "gb2312";
    return s.charset.value_or(""); // the option table's default when none is given
}

// curl_version() loads libcurl and starts every library it reports (OpenLDAP and the SASL plugins
// among them, some forty in all): the plain line takes libcurl's version from its headers instead.
std::string version_text(bool loaded)
{
    std::string text = std::string("qelmail ") + QELMAIL_VERSION + " (built with libcurl/" LIBCURL_VERSION ")\n";
    if (loaded)
        text += std::string(curl_version()) + "\n";
    return text;
}

namespace {

// The end of --help: sendmail mode and its flags, then the exit statuses.
const char* const kUsageTail =
    "\n"
    "Sendmail mode (--sendmail first, or run under the name sendmail): the whole message comes\n"
    "on standard input and goes out as it stands (CR LF line ends, Bcc lines removed; Date,\n"
    "Message-ID and From added when missing) to the RECIPIENTs, with the account from the\n"
    "server and account options above, the environment and the accounts file, and with their\n"
    "--retry and --queue. Flags:\n"
    "  -t                        also to the message's To, Cc and Bcc addresses (its\n"
    "                            Resent-To, -Cc and -Bcc when it has Resent- fields)\n"
    "  -i, -oi                   accepted: the message always ends at end of input\n"
    "  -f ADDRESS, -r ADDRESS    envelope sender (instead of --from); without it, the\n"
    "                            account's from, else the message's From line. An\n"
    "                            account with allow-from-override = no (or rewrite) in\n"
    "                            the accounts file sends only as its own from\n"
    "  -F NAME                   sender's name for a From line the message lacks\n"
    "  -v                        protocol trace (--trace)\n"
    "  -P                        print the settings as --print-settings does, for the\n"
    "                            account -f chooses; reads and sends nothing\n"
    "  -bm                       deliver, the default\n"
    "  -bp, -q                   --list-queue, --flush-queue; with no queue set, nothing\n"
    "                            is listed or sent (exit 0)\n"
    "  -N, -R, -V VALUE          DSN requests (NOTIFY, RET, ENVID), sent where the server\n"
    "                            announces DSN\n"
    "  -B TYPE                   body type: checked, not passed on\n"
    "  -bs                       SMTP on standard input and output; each mail is relayed\n"
    "                            and answered 250 only once the server took it\n"
    "  -bv                       one line per recipient: what it resolves to; sends nothing\n"
    "  -bi                       nothing to do (also under the name newaliases)\n"
    "  -oX, -eX, -m              accepted, no effect\n"
    "  -Am, -Ac, -G, -L TAG, -O OPTION=VALUE, -X FILE, -h N, -U, -n\n"
    "                            accepted, no effect\n"
    "A leading mbox \"From \" line is dropped. Under the name mailq: -bp.\n"
    "\n"
    "Exit status: 0 sent (or queued); 64 bad options or missing setting; 65 a field check\n"
    "failed, text not valid in the charset, an unusable password or token, or a message over\n"
    "the size limit; 66 an attachment, body, text, media-types, password, token or accounts\n"
    "file, or standard input, cannot be read or is not trusted; 69 no such host, TLS failed,\n"
    "mail refused, no usable login method (or no AUTH at all while --user is given), or\n"
    "SMTPUTF8 not offered for a UTF-8 address; 67 a local name no alias or --maildomain\n"
    "resolves; 73 the queue directory cannot be used; 74 -bs cannot write its replies; 75\n"
    "temporary failure (4xx reply, timeout, connection refused); 76 the server does not\n"
    "speak SMTP; 77 login refused.\n"
    "--flush-queue (and -q): 0 the queue is empty, 75 mail remains queued, 69 a mail failed\n"
    "for good.\n";

} // namespace

std::string usage_text()
{
    std::string text = "Usage: qelmail [OPTION]...\n"
                       "   or: qelmail --sendmail [OPTION]... [FLAG]... [--] [RECIPIENT]... < MESSAGE\n"
                       "   or: sendmail [OPTION]... [FLAG]... [--] [RECIPIENT]... < MESSAGE\n"
                       "Send one mail through an SMTP server. Settings come from options, then QELMAIL_*\n"
                       "environment variables, then the accounts file.\n";
    for (std::size_t i = 0; i < kOptionRowCount; ++i) {
        const OptionRow& row = kOptionRows[i];
        if (row.section)
            text += std::string("\n") + row.section + "\n";
        if (!row.option || !row.help)
            continue;
        std::string head = std::string("  --") + row.key + (row.metavar ? std::string(" ") + row.metavar : "");
        head.resize(std::max<std::size_t>(head.size() + 1, 28), ' ');
        std::string help = help_text(row);
        for (std::size_t at = 0; (at = help.find('\n', at)) != std::string::npos; at += 29)
            help.replace(at, 1, "\n" + std::string(28, ' '));
        text += head + help + "\n";
    }
    return text + kUsageTail;
}

} // namespace qelmail
