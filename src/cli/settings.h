// The command line's settings: options, then QELMAIL_* environment variables, then the accounts
// file, in that order of precedence. Nothing is built in.
#ifndef QELMAIL_SETTINGS_H
#define QELMAIL_SETTINGS_H

#include <optional>
#include <string>
#include <vector>

namespace qelmail {

// sysexits.h values, spelled out so that the table is in one place.
enum ExitStatus {
    kExitOk = 0,
    kExitUsage = 64,    // bad options or a missing setting
    kExitDataErr = 65,  // a field check failed
    kExitNoInput = 66,  // an attachment, body or password file cannot be read
    kExitUnavailable = 69, // the server could not be reached, TLS failed, the server refused
    kExitSoftware = 70,
    kExitTempFail = 75, // a 4xx reply or a timeout
    kExitNoPerm = 77,   // the login was refused
};

struct Settings {
    // Connection and account.
    std::string host;
    std::string port = "465";
    std::string tls = "auto";
    std::string cacert;
    std::string user;
    // Where the password comes from: the first source that names one, options first. At most one
    // of these is set; with none, the password is asked on the terminal.
    std::string passwordFile;
    std::string passwordCmd;
    std::optional<std::string> password; // QELMAIL_PASSWORD, or the accounts file's own
    std::string oauth2TokenFile;
    std::optional<std::string> oauth2Token; // QELMAIL_OAUTH2_TOKEN
    long timeout = 60;

    // Addresses.
    std::string from;
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::vector<std::string> bcc;

    // Content. With no content option at all, the demonstration mail is sent.
    bool anyContent = false;
    std::string charset = "gb2312";
    std::optional<std::string> subject;
    std::optional<std::string> body;
    std::string bodyFile;
    std::optional<std::string> displayName;
    std::vector<std::string> attachments;

    // What to do.
    bool dryRun = false;
    bool check = false;
    bool trace = false;
    bool quiet = false;
    bool standardHeaders = true;
    bool help = false;
    bool version = false;
};

// Fills `settings` from the command line, the environment and the accounts file. On failure
// returns false with `error` (one line, no "qelmail: " prefix) and `status` set.
bool load_settings(int argc, char** argv, Settings& settings, std::string& error, int& status);

// The --help text.
const char* usage_text();

} // namespace qelmail

#endif
