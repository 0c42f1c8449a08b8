#include "settings/option_table.h"

#include "settings/tls_mode.h"

#include "delivery/log.h"

#include "qelmail/QelSmtpMail.h"
#include "message/address.h"
#include "message/dsn.h"
#include "smtp/connect_options.h"
#include "text/ascii.h"
#include "text/byte_size.h"
#include "text/mail_text.h"

#include <ctime>

namespace qelmail {

namespace {

// Accepts plain decimal digits and nothing else: a sign, a blank or a unit makes it fail. The
// range is tested after the conversion, so on a false return `value` may be untouched ("5s") or
// may already hold the number that was out of range.
bool parse_long(const std::string& text, long low, long high, long& value)
{
    // Nine digits give at most 999999999, which fits even a 32-bit long, so std::stol below cannot
    // throw. Leading zeros count towards the nine: "030" is 30, but "0000000030" is refused for
    // its ten characters.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // The caller's field is written here, before the range is known: a timeout of "90000" leaves
    // 90000 in the settings although the call returns false.
    value = std::stol(text);
    return value >= low && value <= high;
}

// Keeps the port as text, unlike the timeout and the retry count, which become numbers here.
bool set_port(Settings& s, const std::string& v, std::string& error)
{
    // The message doubles as the verdict: an empty string from port_error means the port is
    // acceptable, and assigning it also clears whatever `error` held before.
    error = port_error(v);
    s.port = v;
    return error.empty();
}

bool set_tls(Settings& s, const std::string& v, std::string& error)
{
    if (tls_mode_of(v, s.tls))
        return true;
    error = "TLS mode " + quote_for_error(v) + " is not one of auto, implicit, starttls, none";
    return false;
}

bool set_protocol(Settings& s, const std::string& v, std::string& error)
{
    if (v == "smtp" || v == "lmtp") {
        s.protocol = v == "lmtp" ? CQelSmtpMail::Protocol::Lmtp : CQelSmtpMail::Protocol::Smtp;
        return true;
    }
    error = "protocol " + quote_for_error(v) + " is not one of smtp, lmtp";
    return false;
}

// "off" is the longest limit rather than none: every wait stays bounded.
constexpr long kLongestTimeout = 86400;

bool set_timeout(Settings& s, const std::string& v, std::string& error)
{
    if (v == "off") {
        s.timeout = kLongestTimeout;
        return true;
    }
    if (parse_long(v, 1, kLongestTimeout, s.timeout))
        return true;
    error = "timeout " + quote_for_error(v) + " is not a whole number of seconds from 1 to 86400, or off";
    return false;
}

// Delivery status notification requests (RFC 3461), checked as the library checks them.
bool set_dsn_notify(Settings& s, const std::string& v, std::string& error)
{
    s.dsnNotify = upper(v);
    error = dsn_error(v, "", "");
    return error.empty();
}

bool set_dsn_return(Settings& s, const std::string& v, std::string& error)
{
    s.dsnReturn = upper(v);
    error = dsn_error("", v, "");
    return error.empty();
}

// strftime(3) conversions for the delivery log's lines: printable text whose expansion fits a line.
bool set_log_time_format(Settings& s, const std::string& v, std::string& error)
{
    s.logTimeFormat = v;
    const std::string now = log_time_text(v, std::time(nullptr));
    if (!v.empty() && !has_control_byte(v) && !now.empty())
        return true;
    error = "log time format " + quote_for_error(v) + " is not a strftime format giving at most " +
            std::to_string(kMaxLogTimeText) + " characters";
    return false;
}

bool set_syslog_facility(Settings& s, const std::string& v, std::string& error)
{
    if (syslog_facility_of(v, s.syslogFacility))
        return true;
    error = "syslog facility " + quote_for_error(v) + " is not one of " + syslog_facility_list();
    return false;
}

// Zero has to stay acceptable: it is the row's fallback, and merge_layers applies that through
// this same function, so a lower bound of 1 would make each run that sets no retry count fail.
bool set_retry(Settings& s, const std::string& v, std::string& error)
{
    if (parse_long(v, 0, 100, s.retry))
        return true;
    error = "retry count " + quote_for_error(v) + " is not a whole number from 0 to 100";
    return false;
}

// A mail has exactly one author (RFC 5322 section 3.6.2): a list is refused here, with the
// usage status. Any other fault in the text is the sender check's (exit 65).
bool set_from(Settings& s, const std::string& v, std::string& error)
{
    // The text is stored as written before it is looked at, because text that does not parse is
    // still passed on for the later check.
    s.from = v;
    AddressList list;
    std::string parseError;
    // True covers two cases: the text could not be parsed, which is left to the sender check, or
    // it parsed to a single mailbox. Only text that parses to something else is refused here.
    // parseError is dropped on purpose, since the later check reports in its own words.
    if (!parse_address_list(v, list, parseError) || is_single_mailbox(list))
        return true;
    error = "sender " + quote_for_error(v) + (list.size() > 1 ? " holds more than one address" : " is a group") +
            ": a mail has exactly one sender (put further authors in --to or --cc)";
    return false;
}

bool set_from_override(Settings& s, const std::string& v, std::string& error)
{
    s.senderRule.mode = v == "no" ? FromOverride::Refused : v == "rewrite" ? FromOverride::Rewritten : FromOverride::Allowed;
    if (v == "yes" || v == "no" || v == "rewrite")
        return true;
    error = "allow-from-override " + quote_for_error(v) + " is not one of yes, no, rewrite";
    return false;
}

// The option's "1", or the accounts file's yes or no.
bool set_read_envelope_from(Settings& s, const std::string& v, std::string& error)
{
    s.readEnvelopeFrom = v == "1" || v == "yes";
    if (s.readEnvelopeFrom || v == "no")
        return true;
    error = "read-envelope-from " + quote_for_error(v) + " is not yes or no";
    return false;
}

// Stores the domain and then judges it, so s.mailDomain holds the refused text after a false
// return. On success it is what check_settings hands to complete_sender.
bool set_mail_domain(Settings& s, const std::string& v, std::string& error)
{
    s.mailDomain = v;
    if (is_host_name(v))
        return true;
    error = "mail domain " + quote_for_error(v) + " is not a domain name such as example.org";
    return false;
}

// parse_byte_size writes straight into s.maxSize. The default limit arrives here as text made by
// size_option_text, so the two functions have to agree on the suffixes K, M and G.
bool set_max_size(Settings& s, const std::string& v, std::string& error)
{
    if (parse_byte_size(v, s.maxSize))
        return true;
    error = "message size limit " + quote_for_error(v) + " is not a size such as 25M (a number of bytes, K, M or G)";
    return false;
}

using Kind = SecretSource::Kind;
// The kind is a template argument because a row can hold only a plain function pointer, with no
// room for extra data. Each kind thus gets its own function.
template <Kind kind>
bool set_secret(Settings& s, const std::string& v, std::string&)
{
    // Only the kind and the text are recorded; no file is opened and no command is run at this
    // point. The whole of s.secret is replaced, so anything else kept in it, such as
    // namedBySystemFile, must be set after this call, as merge_layers does.
    s.secret = SecretSource{kind, v};
    return true;
}

// The option's "1", or the accounts file's "keyring = yes".
bool set_keyring(Settings& s, const std::string& v, std::string& error)
{
    s.secret = SecretSource{Kind::Keyring, ""};
    if (v == "1" || v == "yes")
        return true;
    error = "keyring " + quote_for_error(v) + " is not yes (leave the key out for no)";
    return false;
}

// The counterpart of `store` for members of the nested s.oauth2. Values are taken unchecked,
// because whether they fit together can be judged only when the merge is done; check_settings then
// calls complete_oauth2_settings.
template <auto field>
bool oauth2(Settings& s, const std::string& v, std::string&)
{
    // The dot binds more tightly than .*, so this reads as (s.oauth2).*field and needs no
    // brackets.
    s.oauth2.*field = v;
    return true;
}

// The one OAuth2 text that is checked on its own, against two exact lower-case names. Its row has
// neither an option nor an environment variable, so the value can come only from the accounts
// file.
bool set_provider(Settings& s, const std::string& v, std::string& error)
{
    s.oauth2.provider = v;
    if (v == "microsoft" || v == "google")
        return true;
    error = "OAuth2 provider " + quote_for_error(v) + " is not one of microsoft, google";
    return false;
}

// Values stored as they are; content values also mean "not the demonstration mail".
template <auto field>
bool store(Settings& s, const std::string& v, std::string&)
{
    // Any member that a string can be assigned to will do. For an optional one such as charset, an
    // empty value still counts as given, which is different from no value at all.
    s.*field = v;
    return true;
}
// anyContent is set by the option being given, not by what it holds: --subject "" is enough to
// turn the demonstration mail off, and with it the gb2312 that mail_charset would return.
template <auto field>
bool content(Settings& s, const std::string& v, std::string&)
{
    s.*field = v;
    s.anyContent = true;
    return true;
}
// Adds to the member and never clears it. apply_values calls it once per value in the order given,
// so "--to a --to b" yields a, then b. A row using it needs Merge::All.
template <auto field>
bool append(Settings& s, const std::string& v, std::string&)
{
    (s.*field).push_back(v);
    return true;
}
// A flag's value is "1" when given; an environment variable turns it on only with "1".
template <auto field, bool on>
bool flag(Settings& s, const std::string& v, std::string&)
{
    // `on` is the state that "1" produces. For trace (on = true) "1" gives true and "yes" or "0"
    // gives false. For standardHeaders (on = false) "1" gives false, which is how
    // --no-standard-headers switches a member off.
    s.*field = (v == "1") == on;
    return true;
}

// "Name: value"; the name and the value are checked with the mail's other fields.
bool add_header(Settings& s, const std::string& v, std::string& error)
{
    // The first colon separates name from value, so later ones stay in the value: "X-Ref: a:b"
    // becomes "X-Ref" and "a:b".
    const std::size_t colon = v.find(':');
    if (colon == std::string::npos) {
        error = "header " + quote_for_error(v) + " is not \"Name: value\"";
        return false;
    }
    // Skips the blanks after the colon; blanks at the end of the value and before the colon are
    // kept. With the colon as the last character the search starts at the end of the string, which
    // is allowed and yields npos.
    const std::size_t value = v.find_first_not_of(" \t", colon + 1);
    // The test for npos is needed because substr throws when its start lies beyond the end.
    // "X-Note:" and "X-Note:  " both give an empty value.
    s.headers.emplace_back(v.substr(0, colon), value == std::string::npos ? "" : v.substr(value));
    return true;
}

// Like `content`, but for a repeatable option: `content` would assign and lose the earlier images,
// so the flag is set here and the value goes through `append`.
bool add_inline(Settings& s, const std::string& v, std::string& error)
{
    s.anyContent = true;
    return append<&Settings::inlineImages>(s, v, error);
}

// The connection's extras, checked as the library checks them.
template <auto field, std::string (*problem)(const std::string&)>
bool checked(Settings& s, const std::string& v, std::string& error)
{
    // `problem` returns an empty string for a good value and the complete message otherwise. It is
    // a template argument for the same reason as the kind of set_secret: the row has space for one
    // function pointer and nothing more.
    error = problem(v);
    s.*field = v;
    return error.empty();
}

// Parses the URL only to find out whether it is acceptable. The parsed parts are thrown away and
// the settings keep the text, so whoever connects has to parse it again.
bool set_proxy(Settings& s, const std::string& v, std::string& error)
{
    ConnectOptions parsed;
    // Declared after `parsed` on purpose: locals are destroyed in reverse order, so the wiper's
    // destructor runs while `parsed`, which can hold the URL's USER:PASSWORD, still exists.
    ConnectSecretsWiper wiper{parsed};
    error = set_proxy_url(v, parsed);
    s.proxy = v;
    return error.empty();
}

// `floor` merely receives the result of the test; the text itself is what the settings keep. The
// fallback "1.2" is checked here too.
bool set_tls_min(Settings& s, const std::string& v, std::string& error)
{
    TlsFloor floor;
    s.tlsMin = v;
    if (parse_tls_floor(v, floor))
        return true;
    error = "lowest TLS version " + quote_for_error(v) + " is not 1.2 or 1.3";
    return false;
}

bool set_tls_priorities(Settings& s, const std::string& v, std::string& error)
{
    TlsPriorities split;
    s.tlsPriorities = v;
    error = split_tls_priorities(v, split);
    return error.empty();
}

// Sendmail mode's header rules: auto, on or off for a field the rules write, on or off for the rest.
template <auto field>
bool header_choice(Settings& s, const std::string& v, std::string& error)
{
    if (header_choice_of(v, s.headerRules.*field))
        return true;
    error = "header setting " + quote_for_error(v) + " is not one of auto, on, off";
    return false;
}
template <auto field>
bool header_switch(Settings& s, const std::string& v, std::string& error)
{
    if (on_off_of(v, s.headerRules.*field))
        return true;
    error = "header setting " + quote_for_error(v) + " is not on or off";
    return false;
}

bool set_binary_mime(Settings& s, const std::string& v, std::string& error)
{
    if (on_off_of(v, s.binaryMime))
        return true;
    error = "binarymime " + quote_for_error(v) + " is not on or off";
    return false;
}

bool set_auth(Settings& s, const std::string& v, std::string& error)
{
    std::string mechanism;
    s.auth = v;
    if (parse_auth_choice(v, mechanism))
        return true;
    error = "SASL mechanism " + quote_for_error(v) + " is not one of " + auth_choice_list();
    return false;
}

// Records the path without looking at the file. Even one attachment with no body or subject counts
// as content.
bool attach(Settings& s, const std::string& v, std::string& error)
{
    s.anyContent = true;
    return append<&Settings::attachments>(s, v, error);
}

// The defaults the library owns, spelled as an option's value.
const std::string kDefaultTimeout = std::to_string(CQelSmtpMail::kDefaultTimeout);

// Writes a byte count with the largest suffix that loses nothing. 26214400 becomes 25600 with K,
// then 25 with M, and stops there as "25M"; 1572864 stops at "1536K"; 1000 stays "1000". Zero
// divides at each step and comes out as "0G".
std::string size_option_text(std::uint64_t bytes)
{
    const char* suffix = "";
    // No break is needed: once a division does not come out even, `bytes` stays the same and the
    // remaining tests fail too, so a unit is never skipped.
    for (const char* unit : {"K", "M", "G"})
        if (bytes % 1024 == 0) {
            bytes /= 1024;
            suffix = unit;
        }
    return std::to_string(bytes) + suffix;
}
// The table stores the c_str() of this string and of kDefaultTimeout, so both must be defined
// above it (objects in one source file are initialised in order) and must never change. Static
// initialisers in other source files cannot count on the table being ready.
const std::string kDefaultMaxSize = size_option_text(CQelSmtpMail::kDefaultMaxMessageSize);

} // namespace

const OptionRow kOptionRows[] = {
    {"host", true, "HOST", "QELMAIL_HOST", true, Merge::Last, "Server and account:",
     "SMTP server: a host name, an IPv4 address or an IPv6\n"
     "address, bare (::1) or in brackets ([::1]) (QELMAIL_HOST);\n"
     "required", store<&Settings::host>},
    {"port", true, "PORT", "QELMAIL_PORT", true, Merge::Last, nullptr,
     "server port, default {default} (QELMAIL_PORT)", set_port, Use::Any, kImplicitTlsPort},
    {"tls", true, "MODE", "QELMAIL_TLS", true, Merge::Last, nullptr,
     "auto, implicit, starttls or none (QELMAIL_TLS); auto: implicit\n"
     "TLS on port 465, required STARTTLS on any other port",
     set_tls, Use::Any, "auto"},
    {"protocol", true, "PROTOCOL", nullptr, true, Merge::Last, nullptr,
     "smtp, or lmtp (RFC 2033) for delivery to a local mail store\n"
     "over --unix-socket or a --port of its own; LMTP goes without\n"
     "TLS (auto means none) and so without a login",
     set_protocol, Use::Any, "smtp"},
    {"binarymime", true, "ON|OFF", nullptr, true, Merge::Last, nullptr,
     "on: where the server offers BINARYMIME and CHUNKING (RFC 3030),\n"
     "a binary attachment goes unencoded; default off (the next\n"
     "hop may not take it)",
     set_binary_mime, Use::Any, "off"},
    {"cacert", true, "FILE", "QELMAIL_CACERT", true, Merge::Last, nullptr,
     "CA certificates to verify the server with (QELMAIL_CACERT)", store<&Settings::cacert>},
    {"user", true, "LOGIN", "QELMAIL_USER", true, Merge::Last, nullptr,
     "login name; without one, no authentication (QELMAIL_USER)", store<&Settings::user>},
    {"password-file", true, "FILE", nullptr, true, Merge::Secret, nullptr,
     "password from the file's first line, mode 0600 (or\n"
     "QELMAIL_PASSWORD); without either, asked on the terminal",
     set_secret<Kind::PasswordFile>},
    {"password-cmd", true, "CMD", nullptr, true, Merge::Secret, nullptr,
     "password from the first line CMD prints (run by /bin/sh -c)", set_secret<Kind::PasswordCommand>},
    {"password", false, nullptr, "QELMAIL_PASSWORD", true, Merge::Secret, nullptr, nullptr,
     set_secret<Kind::Password>},
    {"keyring", true, nullptr, nullptr, true, Merge::Secret, nullptr,
     "password from the Secret Service keyring, by host, user and\n"
     "protocol smtp (keyring = yes); see --store-password",
     set_keyring},
    {"oauth2-token-file", true, "FILE", nullptr, true, Merge::Secret, nullptr,
     "OAuth2 bearer token instead of a password, mode 0600\n"
     "(or QELMAIL_OAUTH2_TOKEN)",
     set_secret<Kind::TokenFile>},
    {"oauth2-token-cmd", true, "CMD", nullptr, true, Merge::Secret, nullptr,
     "OAuth2 bearer token from the first line CMD prints", set_secret<Kind::TokenCommand>},
    {"oauth2-token", false, nullptr, "QELMAIL_OAUTH2_TOKEN", false, Merge::Secret, nullptr, nullptr,
     set_secret<Kind::Token>},
    {"oauth2-refresh-token-file", false, nullptr, nullptr, true, Merge::Secret, nullptr, nullptr,
     set_secret<Kind::RefreshTokenFile>},
    {"oauth2-provider", false, nullptr, nullptr, true, Merge::Last, nullptr, nullptr, set_provider},
    {"oauth2-tenant", false, nullptr, nullptr, true, Merge::Last, nullptr, nullptr, oauth2<&OAuth2Settings::tenant>},
    {"oauth2-token-endpoint", false, nullptr, nullptr, true, Merge::Last, nullptr, nullptr,
     oauth2<&OAuth2Settings::tokenEndpoint>},
    {"oauth2-device-endpoint", false, nullptr, nullptr, true, Merge::Last, nullptr, nullptr,
     oauth2<&OAuth2Settings::deviceEndpoint>},
    {"oauth2-authorize-endpoint", false, nullptr, nullptr, true, Merge::Last, nullptr, nullptr,
     oauth2<&OAuth2Settings::authorizeEndpoint>},
    {"oauth2-client-id", false, nullptr, nullptr, true, Merge::Last, nullptr, nullptr,
     oauth2<&OAuth2Settings::clientId>},
    {"oauth2-client-secret-file", false, nullptr, nullptr, true, Merge::Last, nullptr, nullptr,
     oauth2<&OAuth2Settings::clientSecretFile>},
    {"oauth2-scope", false, nullptr, nullptr, true, Merge::Last, nullptr, nullptr, oauth2<&OAuth2Settings::scope>},
    {"timeout", true, "SECONDS", "QELMAIL_TIMEOUT", true, Merge::Last, nullptr,
     "connect and stall limit, default {default} (QELMAIL_TIMEOUT);\n"
     "off: the longest, 86400 (a day)",
     set_timeout, Use::Any,
     kDefaultTimeout.c_str()},
    {"config", true, "FILE", nullptr, false, Merge::Early, nullptr,
     "accounts file, default $XDG_CONFIG_HOME/qelmail/config", store<&Settings::configFile>},
    {"account", true, "NAME", nullptr, false, Merge::Early, nullptr,
     "the accounts file's section to use, default [default]", store<&Settings::account>},
    {"print-settings", true, nullptr, nullptr, false, Merge::Early, nullptr,
     "print every setting as resolved, with where it came from\n"
     "(option, environment, FILE:LINE, default), secrets as\n"
     "<secret>; send nothing (sendmail mode: -P)",
     flag<&Settings::printSettings, true>, Use::Instead},

    {"auth", true, "MECH", nullptr, true, Merge::Last, "Connection:",
     "SASL mechanism: scram-sha-256-plus, scram-sha-1-plus,\n"
     "scram-sha-256, scram-sha-1, plain, login, cram-md5, ntlm,\n"
     "external (with --tls-cert), gssapi, xoauth2, oauthbearer or\n"
     "auto (default {default}: the strongest both sides know, SCRAM\n"
     "before PLAIN); one the server does not offer fails before any\n"
     "credential is sent",
     set_auth, Use::Any, "auto"},
    {"ehlo-name", true, "NAME", nullptr, true, Merge::Last, nullptr,
     "the name EHLO gives: a domain, or an address literal such\n"
     "as [192.0.2.1]; default the machine's host name",
     checked<&Settings::ehloName, ehlo_name_error>},
    {"tls-pin", true, "sha256//BASE64", nullptr, true, Merge::Last, nullptr,
     "trust the server's public key by its SHA-256 (as\n"
     "--serverinfo prints it); with --cacert the chain is\n"
     "verified too, without it the pin alone is trusted",
     checked<&Settings::tlsPin, tls_pin_error>},
    {"tls-fingerprint", true, "sha256:AB:CD:...", nullptr, true, Merge::Last, nullptr,
     "trust the server's certificate by its SHA-256 (or sha1:)\n"
     "fingerprint, as --serverinfo prints it; with --cacert the\n"
     "chain is verified too, without it the fingerprint alone",
     checked<&Settings::tlsFingerprint, tls_fingerprint_error>},
    {"tls-crl-file", true, "FILE", nullptr, true, Merge::Last, nullptr,
     "a certificate revocation list (PEM): a server certificate\n"
     "it lists is refused",
     store<&Settings::tlsCrlFile>},
    {"tls-priorities", true, "LIST", nullptr, true, Merge::Last, nullptr,
     "OpenSSL names joined by ':': TLS 1.2 ciphers, TLS 1.3 suites\n"
     "(TLS_...) and groups (X25519, P-256) the handshake may use",
     set_tls_priorities},
    {"tls-host-override", true, "NAME", nullptr, true, Merge::Last, nullptr,
     "check the certificate against NAME and send it as SNI,\n"
     "while connecting to --host",
     checked<&Settings::tlsHostOverride, tls_host_override_error>},
    {"tls-cert", true, "FILE", nullptr, true, Merge::Last, nullptr,
     "client certificate (PEM) to show the server", store<&Settings::tlsCert>},
    {"tls-key", true, "FILE", nullptr, true, Merge::Last, nullptr,
     "its private key (PEM), mode 0600 like a password file", store<&Settings::tlsKey>},
    {"tls-min", true, "VERSION", nullptr, true, Merge::Last, nullptr,
     "lowest TLS version, 1.2 or 1.3; default {default}", set_tls_min, Use::Any, "1.2"},
    {"proxy", true, "URL", nullptr, true, Merge::Last, nullptr,
     "connect through a proxy: socks5h://, socks5:// or http://\n"
     "(CONNECT) with [USER:PASSWORD@]HOST[:PORT]; socks5h lets the\n"
     "proxy resolve the server's name",
     set_proxy},
    {"source-ip", true, "ADDRESS", nullptr, true, Merge::Last, nullptr,
     "local IPv4 or IPv6 address to connect from",
     checked<&Settings::sourceIp, source_address_error>},
    {"unix-socket", true, "PATH", nullptr, true, Merge::Last, nullptr,
     "connect to a Unix socket instead of HOST:PORT (--host still\n"
     "names the server for TLS)",
     store<&Settings::unixSocket>},

    {"from", true, "ADDRESS", "QELMAIL_FROM", true, Merge::Last, "Addresses:",
     "sender, one mailbox: a@example.com or Name <a@example.com>;\n"
     "default the login name (QELMAIL_FROM)",
     set_from, Use::NewMail},
    {"allow-from-override", false, nullptr, nullptr, true, Merge::Last, nullptr, nullptr, set_from_override, Use::Any,
     "yes"},
    {"read-envelope-from", true, nullptr, nullptr, true, Merge::Last, nullptr,
     "sendmail mode: the envelope sender is the message's From\n"
     "address (not the account's from; -f still beats it)",
     set_read_envelope_from, Use::Standing},
    {"to", true, "ADDRESS", "QELMAIL_TO", false, Merge::All, nullptr,
     "recipients, repeatable, default the sender (QELMAIL_TO); each\n"
     "may be a list: \"Last, First\" <b@example.org>, c@example.org",
     append<&Settings::to>, Use::Compose},
    {"cc", true, "ADDRESS", nullptr, false, Merge::All, nullptr, "Cc recipients, repeatable", append<&Settings::cc>, Use::Compose},
    {"bcc", true, "ADDRESS", nullptr, false, Merge::All, nullptr, "Bcc recipients, repeatable (envelope only)",
     append<&Settings::bcc>, Use::Compose},
    {"reply-to", true, "ADDRESS", nullptr, false, Merge::Last, nullptr, "where replies go; default: no Reply-To line",
     store<&Settings::replyTo>, Use::Compose},
    {"allow-partial", true, nullptr, nullptr, false, Merge::Last, nullptr,
     "when the server refuses some recipients, send to the others\n"
     "(each refused one is named); default: send to none",
     flag<&Settings::allowPartial, true>},
    {"dsn-notify", true, "WHEN", nullptr, true, Merge::Last, nullptr,
     "delivery status notifications wanted (RFC 3461): NEVER, or\n"
     "a comma list of SUCCESS, FAILURE, DELAY; default: the\n"
     "server's choice (sendmail mode: -N beats it)",
     set_dsn_notify, Use::NewMail},
    {"dsn-return", true, "WHAT", nullptr, true, Merge::Last, nullptr,
     "what a notification returns: FULL or HDRS (sendmail mode:\n"
     "-R beats it)",
     set_dsn_return, Use::NewMail},

    {"aliases", true, "FILE", nullptr, true, Merge::Last, "Local names and the delivery log:",
     "aliases for local names, /etc/aliases form (name: address,\n"
     "address); aliases of aliases, default: for the rest",
     store<&Settings::aliases>},
    {"maildomain", true, "DOMAIN", nullptr, true, Merge::Last, nullptr,
     "completes a local name no alias matched: root becomes\n"
     "root@DOMAIN",
     set_mail_domain},
    {"log", true, "FILE", nullptr, true, Merge::Last, nullptr,
     "one line per mail and per queue action appended to FILE, or\n"
     "to syslog (identifier qelmail) with \"syslog\"",
     store<&Settings::log>},
    {"log-time-format", true, "FORMAT", nullptr, true, Merge::Last, nullptr,
     "the time at the start of a log file's lines, as strftime(3)\n"
     "writes it; default {default}",
     set_log_time_format, Use::Any, kDefaultLogTimeFormat},
    {"syslog-facility", true, "NAME", nullptr, true, Merge::Last, nullptr,
     "the facility of --log syslog: mail, user, daemon or local0\n"
     "to local7 (LOG_ in front is taken too); default {default}",
     set_syslog_facility, Use::Any, "mail"},

    {"subject", true, "TEXT", nullptr, false, Merge::Last,
     "Content (with none of these, the demonstration mail is sent; with no body option,\n"
     "a standard input that is not a terminal is the plain-text body, and counts as\n"
     "content when it holds at least one byte):", "subject", content<&Settings::subject>, Use::Compose},
    {"text", true, "TEXT", nullptr, false, Merge::Last, nullptr, "plain-text body", content<&Settings::text>, Use::Compose},
    {"text-file", true, "FILE", nullptr, false, Merge::Last, nullptr,
     "plain-text body from a file; - reads standard input", content<&Settings::textFile>, Use::Compose},
    {"body", true, "TEXT", nullptr, false, Merge::Last, nullptr,
     "HTML body; with a plain-text body too, both go out as\n"
     "alternatives, text first",
     content<&Settings::body>, Use::Compose},
    {"body-file", true, "FILE", nullptr, false, Merge::Last, nullptr,
     "HTML body from a file; - reads standard input", content<&Settings::bodyFile>, Use::Compose},
    {"attach", true, "PATH", nullptr, false, Merge::All, nullptr, "attachment, repeatable; named by the path's last\n"
     "component, typed by its extension",
     attach, Use::Compose},
    {"inline", true, "FILE", nullptr, false, Merge::All, nullptr,
     "an image the HTML body shows as cid:NAME (NAME the file's\n"
     "name), repeatable; a cid: no --inline gives is refused",
     add_inline, Use::Compose},
    {"charset", true, "LABEL", nullptr, true, Merge::Last, nullptr,
     "charset of subject, bodies, names and header values,\n"
     "default {default} (the demonstration mail: gb2312)",
     store<&Settings::charset>, Use::Compose, "utf-8"},
    {"name", true, "DISPLAY", nullptr, false, Merge::Last, nullptr, "sender's display name; beats a name in --from",
     content<&Settings::displayName>, Use::Compose},
    {"max-size", true, "SIZE", nullptr, true, Merge::Last, nullptr,
     "largest message to compose, K, M or G bytes; default {default}",
     set_max_size, Use::Any, kDefaultMaxSize.c_str()},

    {"header", true, "\"NAME: VALUE\"", nullptr, false, Merge::All, "Header lines and types, for any mail:",
     "one more header line, repeatable", add_header, Use::Compose},
    {"in-reply-to", true, "ID", nullptr, false, Merge::Last, nullptr,
     "the Message-ID this mail answers; alone, it is the\n"
     "References too", content<&Settings::inReplyTo>, Use::Compose},
    {"references", true, "\"ID ...\"", nullptr, false, Merge::Last, nullptr,
     "the thread's Message-IDs, separated by spaces", content<&Settings::references>, Use::Compose},
    {"message-id", true, "ID", nullptr, false, Merge::Last, nullptr,
     "the mail's Message-ID, <id@host> (brackets optional)", store<&Settings::messageId>, Use::Compose},
    {"set-from-header", true, "WHEN", nullptr, true, Merge::Last, nullptr,
     "sendmail mode: a From line for the envelope sender where the\n"
     "message has none (auto, the default), in place of its own\n"
     "(on), or never (off)",
     header_choice<&HeaderRules::from>, Use::Standing, "auto"},
    {"set-date-header", true, "WHEN", nullptr, true, Merge::Last, nullptr,
     "sendmail mode: a Date line, auto, on or off as above; default\n"
     "{default}",
     header_choice<&HeaderRules::date>, Use::Standing, "auto"},
    {"set-msgid-header", true, "WHEN", nullptr, true, Merge::Last, nullptr,
     "sendmail mode: a Message-ID line, auto, on or off as above;\n"
     "default {default}",
     header_choice<&HeaderRules::messageId>, Use::Standing, "auto"},
    {"remove-bcc-headers", true, "ON|OFF", nullptr, true, Merge::Last, nullptr,
     "sendmail mode: take the Bcc lines out (on, the default) or\n"
     "leave them (off)",
     header_switch<&HeaderRules::removeBcc>, Use::Standing, "on"},
    {"undisclosed-recipients", true, "ON|OFF", nullptr, true, Merge::Last, nullptr,
     "on: no To, Cc or Bcc line, but \"To: undisclosed-recipients:;\"\n"
     "(the recipients get the mail all the same); default {default}",
     header_switch<&HeaderRules::undisclosed>, Use::NewMail, "off"},
    {"x-mailer", true, "TEXT", nullptr, false, Merge::Last, nullptr,
     "an X-Mailer line with TEXT; empty: none. Default for mail\n"
     "with content: no X-Mailer line but \"User-Agent:\n"
     "qelmail/VERSION\"; the demonstration mail keeps its own",
     store<&Settings::mailer>, Use::Compose},
    {"media-types", true, "FILE", nullptr, false, Merge::Last, nullptr,
     "attachment types by extension from FILE (mime.types\n"
     "format), default /etc/mime.types when it exists; empty:\n"
     "the seven built-in types only",
     store<&Settings::mediaTypes>, Use::Compose},
    {"dkim-domain", true, "DOMAIN", nullptr, true, Merge::Last, "DKIM signing (RFC 6376):",
     "the signing domain (d=)", store<&Settings::dkimDomain>},
    {"dkim-selector", true, "SELECTOR", nullptr, true, Merge::Last, nullptr,
     "the key's selector (s=): its public key is published at\n"
     "SELECTOR._domainkey.DOMAIN",
     store<&Settings::dkimSelector>},
    {"dkim-key-file", true, "FILE", nullptr, true, Merge::Last, nullptr,
     "the private key, PEM, RSA (rsa-sha256) or Ed25519\n"
     "(ed25519-sha256); mode 0600, like a password file",
     store<&Settings::dkimKeyFile>},
    {"retry", true, "N", nullptr, true, Merge::Last, "Retries and the queue:",
     "after a temporary failure, up to N more attempts,\n"
     "1 s, 2 s, 4 s ... apart (at most 60 s); default {default}",
     set_retry, Use::NewMail, "0"},
    {"queue", true, "DIR", nullptr, true, Merge::Last, nullptr,
     "keep mail that failed temporarily in DIR (private,\n"
     "made 0700) and exit 0 with \"queued as ID\"",
     store<&Settings::queue>},
    {"flush-queue", true, nullptr, nullptr, false, Merge::Last, nullptr,
     "send the queued mail now, with the settings in force", flag<&Settings::flushQueue, true>},
    {"due", true, nullptr, nullptr, false, Merge::Last, nullptr,
     "with --flush-queue: only mail whose next attempt has come", flag<&Settings::due, true>},
    {"list-queue", true, nullptr, nullptr, false, Merge::Last, nullptr,
     "one line per queued mail: ID, age, attempts,\n"
     "recipients, last reason",
     flag<&Settings::listQueue, true>},

    {"dry-run", true, nullptr, nullptr, false, Merge::Last, "Behaviour:",
     "write the composed message to standard output, send nothing", flag<&Settings::dryRun, true>, Use::Instead},
    {"check", true, nullptr, nullptr, false, Merge::Last, nullptr,
     "connect, negotiate TLS and log in, then quit without sending", flag<&Settings::check, true>, Use::Instead},
    {"authorize", true, nullptr, nullptr, false, Merge::Last, nullptr,
     "obtain the account's first OAuth2 refresh token (device code\n"
     "or browser), store it in its oauth2-refresh-token-file, quit",
     flag<&Settings::authorize, true>, Use::Instead},
    {"store-password", true, nullptr, nullptr, false, Merge::Last, nullptr,
     "ask on the terminal for the account's password and store it\n"
     "in the keyring (host, user, protocol smtp), quit",
     flag<&Settings::storePassword, true>, Use::Instead},
    {"configure", true, "ADDRESS", nullptr, false, Merge::Last, nullptr,
     "find the submission server of ADDRESS's domain (DNS SRV\n"
     "records, then its autoconfig file over HTTPS, verified with\n"
     "--cacert or the system's store), print an accounts-file\n"
     "section for it, quit",
     store<&Settings::configure>, Use::Instead},
    {"serverinfo", true, nullptr, nullptr, false, Merge::Last, nullptr,
     "connect, negotiate TLS and say EHLO (no login), then quit;\n"
     "print the greeting, the EHLO keywords, the TLS version and\n"
     "cipher and the certificate chain with fingerprints and pin",
     flag<&Settings::serverInfo, true>, Use::Instead},
    {"etrn", true, "DOMAIN", nullptr, false, Merge::Last, nullptr,
     "connect and log in, then ask the server with ETRN to deliver\n"
     "the mail it holds for DOMAIN (@DOMAIN: its subdomains too;\n"
     "#QUEUE: a queue by name); its answer is the result",
     store<&Settings::etrn>, Use::Instead},
    {"print-message-id", true, nullptr, nullptr, false, Merge::Last, nullptr,
     "after a success, write the mail's Message-ID (with its\n"
     "angle brackets) on standard output",
     flag<&Settings::printMessageId, true>, Use::NewMail},
    {"no-standard-headers", true, nullptr, nullptr, false, Merge::Last, nullptr,
     "leave out the Date and Message-ID header lines", flag<&Settings::standardHeaders, false>, Use::Compose},
    {"trace", true, nullptr, "QELMAIL_TRACE", false, Merge::Last, nullptr,
     "protocol trace on standard error, credentials redacted\n"
     "(QELMAIL_TRACE=1)",
     flag<&Settings::trace, true>},
    {"quiet", true, nullptr, nullptr, false, Merge::Last, nullptr,
     "no progress indicator; a failure is one line", flag<&Settings::quiet, true>},
    {"help", true, nullptr, nullptr, false, Merge::Early, nullptr, "this text", flag<&Settings::help, true>},
    {"version", true, nullptr, nullptr, false, Merge::Early, nullptr, "version information",
     flag<&Settings::version, true>},
    {"verbose", true, nullptr, nullptr, false, Merge::Early, nullptr,
     "with --version: also the libcurl in use and its libraries\n"
     "(loading it starts them all)",
     flag<&Settings::verbose, true>},
};
// Has to be computed here, where the array's length is known: the header declares kOptionRows
// without a bound, so sizeof does not work for its other users.
const std::size_t kOptionRowCount = sizeof kOptionRows / sizeof kOptionRows[0];

// Finds a row whether or not it has an option or belongs in the accounts file, so a caller reading
// one of these sources must look at `option` or `inFile` itself: "password" is found although
// there is no --password.
const OptionRow* find_row(const std::string& key)
{
    // Exact and case-sensitive, and the first match wins. Keys must be unique: a second row with
    // the same key could not be reached from here, yet the loops over the whole table would still
    // apply it.
    for (const OptionRow& row : kOptionRows)
        if (key == row.key)
            return &row;
    return nullptr;
}

std::string spelled(const Layer& layer, const OptionRow& row)
{
    if (layer.source == Layer::Source::Options)
        return std::string("--") + row.key;
    if (layer.source == Layer::Source::Environment)
        return row.env;
    const auto where = layer.where.find(row.key);
    return "\"" + std::string(row.key) + "\" in " + (where == layer.where.end() ? layer.origin : where->second);
}

std::string help_text(const OptionRow& row)
{
    // A row that is not listed has a null help text, and building a std::string from a null
    // pointer is undefined, hence the empty string instead.
    std::string text = row.help ? row.help : "";
    const std::string mark = "{default}";
    const std::size_t at = text.find(mark);
    // Only the first mark is replaced, so a help text should have one at most. A row without a
    // fallback keeps the mark as it stands. For "tls-min" the text ends in "default {default}" and
    // comes out as "default 1.2".
    if (at != std::string::npos && row.fallback)
        text.replace(at, mark.size(), row.fallback);
    return text;
}

} // namespace qelmail
