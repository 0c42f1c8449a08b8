// The command line's settings, resolved once: options beat QELMAIL_* environment variables, which
// beat the accounts file, which beats the defaults. Everything after this works from `Settings`.
#ifndef QELMAIL_SETTINGS_H
#define QELMAIL_SETTINGS_H

#include "delivery/trouble.h"
#include "sendmail/header_rules.h"
#include "qelmail/QelSmtpMail.h"
#include "settings/sender_rule.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qelmail {

// Where the login's secret comes from: one source, from the highest layer that names any. The
// order of a password's sources is this one rule: the highest layer (options, then QELMAIL_*
// environment variables, then the accounts file) naming a source gives it, and one layer names at
// most one (a password file, a command, the password itself, or the keyring); when the keyring
// holds none, or no layer names a source, the netrc files are looked in, and then the terminal is
// asked (resolve_secret in inputs.h follows it).
struct SecretSource {
    enum class Kind {
        Prompt,
        PasswordFile,
        PasswordCommand,
        Password,
        Keyring,
        TokenFile,
        TokenCommand,
        Token,
        RefreshTokenFile
    };
    Kind kind = Kind::Prompt;
    std::string value; // the path, the command or the secret itself
    bool namedBySystemFile = false; // given by the system-wide accounts file
    bool IsToken() const
    {
        return kind == Kind::TokenFile || kind == Kind::TokenCommand || kind == Kind::Token ||
               kind == Kind::RefreshTokenFile;
    }
};

// How access tokens are obtained and refreshed (RFC 6749, RFC 8628), from the accounts file; the
// refresh token's file is the secret source (SecretSource::Kind::RefreshTokenFile).
struct OAuth2Settings {
    std::string provider; // "microsoft" or "google": fills what is not given below
    std::string tenant;   // Microsoft's directory, default "common"
    std::string tokenEndpoint;
    std::string deviceEndpoint;
    std::string authorizeEndpoint;
    std::string clientId;
    std::string clientSecretFile; // empty: a public client
    bool clientSecretShared = false; // named by the system-wide accounts file (FileRole::SharedSecret)
    std::string scope;
};

struct Settings {
    // Connection and account.
    std::string host;
    std::string port;
    CQelSmtpMail::TlsMode tls = CQelSmtpMail::TlsMode::Auto;
    CQelSmtpMail::Protocol protocol = CQelSmtpMail::Protocol::Smtp;
    std::string cacert;
    std::string user;
    SecretSource secret; // used only with a user
    long timeout = 0; // this and every other default: the option table's
    OAuth2Settings oauth2;

    // The connection's extras; empty: as libcurl does by default.
    std::string auth;
    std::string ehloName;
    std::string tlsPin;
    std::string tlsFingerprint;
    std::string tlsCrlFile;
    std::string tlsPriorities;
    std::string tlsHostOverride;
    std::string tlsCert;
    std::string tlsKey; // a path: the key is read under the rules for secret files
    std::string tlsMin;
    std::string proxy; // may hold credentials: never shown
    std::string sourceIp;
    std::string unixSocket;

    // Addresses.
    std::string from;
    SenderRule senderRule;         // allow-from-override: whom the account's mail may be from
    bool readEnvelopeFrom = false; // sendmail mode: the envelope sender is the message's From
    // Sendmail mode: no from setting and no login is no error yet, as each message may bring its
    // own sender (-f, its From line, MAIL FROM).
    bool senderPerMessage = false;
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::vector<std::string> bcc;
    bool allowPartial = false; // deliver to the accepted recipients when some are refused
    bool binaryMime = false;   // binary parts unencoded where the server takes BINARYMIME
    std::string dsnNotify;     // RFC 3461 NOTIFY, upper case; empty: not asked
    std::string dsnReturn;     // RET: FULL or HDRS

    // Content. With no content option at all (and nothing piped in), the demonstration mail is sent.
    bool anyContent = false;
    std::optional<std::string> charset; // see mail_charset
    std::optional<std::string> subject;
    std::optional<std::string> body;
    std::string bodyFile; // "-": standard input
    std::optional<std::string> text;
    std::string textFile; // "-": standard input
    std::optional<std::string> displayName;
    std::vector<std::string> attachments;
    std::vector<std::string> inlineImages; // --inline: shown by the HTML body as cid:NAME
    std::uint64_t maxSize = 0;

    // Header lines and attachment types, for any mail.
    std::optional<std::string> replyTo;
    std::vector<std::pair<std::string, std::string>> headers; // name, value
    std::optional<std::string> mailer;
    std::optional<std::string> mediaTypes; // unset: /etc/mime.types when it exists; empty: none
    std::string inReplyTo;  // threads: a Message-ID; empty: none
    std::string references; // Message-IDs separated by spaces
    std::string messageId;  // the mail's own; empty: generated
    bool printMessageId = false;
    // What sendmail mode does to a message's header; undisclosed recipients hide a composed mail's
    // too.
    HeaderRules headerRules;

    // DKIM signing (RFC 6376): all three, or none.
    std::string dkimDomain;
    std::string dkimSelector;
    std::string dkimKeyFile;

    // Local names and the machine's mail.
    std::string aliases;    // aliases file (/etc/aliases form), empty: none
    std::string mailDomain; // completes a local name that no alias matched
    std::string log;        // delivery log: a file, "syslog", or empty: none
    std::string logTimeFormat; // strftime(3) format of a log file's times
    int syslogFacility = 0;    // LOG_MAIL, ...

    // Which accounts file and which of its sections.
    std::string configFile;
    std::string account;
    // The server or the login (host, port, tls, user) was given by an option or the environment,
    // not by the accounts file alone.
    bool routeGiven = false;

    // Retries and the queue.
    long retry = 0;     // further attempts after a temporary failure
    std::string queue;  // the queue directory, empty: none
    bool flushQueue = false;
    bool due = false;   // with flushQueue: only entries whose next attempt has come
    bool listQueue = false;

    // What to do.
    bool authorize = false; // obtain the first refresh token and store it
    bool storePassword = false; // ask for the account's password and put it in the keyring
    std::string configure; // --configure: the address whose submission server is looked for
    bool dryRun = false;
    bool check = false;
    bool serverInfo = false;
    std::string etrn; // --etrn: the node whose queue the server is asked to run
    bool trace = false;
    bool quiet = false;
    bool standardHeaders = true;
    bool help = false;
    bool version = false;
    bool verbose = false; // with --version: the loaded libcurl's own version too
    bool printSettings = false; // print settingsReport instead of sending
    std::string settingsReport; // with printSettings: each setting, its value and its origin
};

// What --list-queue and --flush-queue mean when no queue directory is set: a usage error on the
// command line; for sendmail mode's -bp and -q an empty queue (nothing waits, so nothing else about
// the settings matters: they pass unchecked, and the caller lists and sends nothing).
enum class MissingQueue { Refused, Empty };

// The program's command line as the options layer of the settings (read once: a queue flush loads
// each account's settings from the same layer). The problem is a Usage line.
struct Layer;
Problem read_command_line(int argc, char** argv, Layer& options);

// Fills `settings` from the options layer (the command line's, or the one sendmail mode builds
// from its own command line: the values stand as given, nothing of them is read as an option
// again), the environment and the accounts file, and validates them.
// With `account`, that section of the accounts file is used whatever --account says (a queue
// flush sends each entry with the account it was queued under); the entry is already in the queue
// being flushed, so that account needs no queue of its own, and `missingQueue` does not apply.
Problem load_settings(const Layer& options, Settings& settings, const std::string* account = nullptr,
                      MissingQueue missingQueue = MissingQueue::Refused);

// The --help text, made from the option table.
std::string usage_text();
// The --version text: qelmail's version and the libcurl it was built with, known without loading
// libcurl; with `loaded`, also the version line of the libcurl in use (which loads and starts it).
std::string version_text(bool loaded);

// The charset of the mail: the demonstration mail's gb2312, else the one given, else utf-8.
std::string mail_charset(const Settings& settings);

// Where the system keeps its media types (Debian's media-types package).
extern const char* const kSystemMediaTypes;

} // namespace qelmail

#endif
