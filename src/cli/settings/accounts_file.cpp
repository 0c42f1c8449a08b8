#include "settings/accounts_file.h"

#include "delivery/exit_status.h"
#include "files/file_trust.h"
#include "internal.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace qelmail {

namespace {

std::string default_path()
{
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        return std::string(xdg) + "/qelmail/config";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.config/qelmail/config";
    return "";
}

bool reachable(const std::string& path)
{
    struct stat st;
    return !path.empty() &&
           (::stat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != EACCES && errno != ENOTDIR));
}

// The user's own file, else the system-wide one when there is one (so that a group of senders, such
// as www-data and the users whose cron jobs mail, can share an account), else the user's path for
// lines that name it.
std::string accounts_path(const std::string& given)
{
    if (!given.empty())
        return given;
    const std::string own = default_path();
    return reachable(own) || !reachable(kSystemAccountsFile) ? own : kSystemAccountsFile;
}

// "~/" at the start of a path in the accounts file means the home directory, as in a shell.
std::string expand_home(const std::string& path)
{
    const char* home = std::getenv("HOME");
    if (path.compare(0, 2, "~/") == 0 && home && *home)
        return std::string(home) + path.substr(1);
    return path;
}

// Far more than any set of accounts needs.
constexpr std::size_t kMaxAccountsFile = 1 << 20;

bool is_file_key(const std::string& key)
{
    const OptionRow* row = find_row(key);
    return row && row->inFile;
}

struct Parse {
    std::string wanted;
    std::string section;
    bool found = false;
    bool holdsPassword = false; // in any section: the file is just as readable whichever is used
    std::vector<AccountSender>* senders = nullptr; // every section's from, when asked for
};

// One line of the file; false with `error` when it cannot be read as a section header, a comment or
// a known "key = value".
bool parse_line(const std::string& line, const std::string& where, Parse& p, Layer& layer, std::string& error)
{
    const std::string text = trim(line);
    if (text.empty() || text[0] == '#' || text[0] == ';')
        return true;
    if (text.front() == '[') {
        if (text.back() != ']' || text.size() < 3) {
            error = where + "cannot parse section header " + quote_for_error(text);
            return false;
        }
        p.section = trim(text.substr(1, text.size() - 2));
        p.found = p.found || p.section == p.wanted;
        return true;
    }
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos || p.section.empty()) {
        error = where + (p.section.empty() ? "setting outside a [section]: " : "expected \"key = value\": ") +
                quote_for_error(text);
        return false;
    }
    const std::string key = trim(text.substr(0, equals));
    if (!is_file_key(key)) {
        error = where + "unknown setting " + quote_for_error(key);
        return false;
    }
    // A password, or a proxy URL with credentials (user:password@host).
    p.holdsPassword = p.holdsPassword || key == "password" ||
                      (key == "proxy" && text.find('@', equals) != std::string::npos);
    if (p.senders && key == "from")
        p.senders->push_back({p.section, trim(text.substr(equals + 1))});
    if (p.section == p.wanted)
        layer.values[key] = {trim(text.substr(equals + 1))};
    return true;
}

} // namespace

const char* const kSystemAccountsFile = "/etc/qelmail/config";

Problem load_accounts_file(const std::string& given, const std::string& account, Layer& layer,
                           std::vector<AccountSender>* senders)
{
    const bool explicitFile = !given.empty();
    const std::string path = accounts_path(given);
    layer.origin = path;
    struct stat st;
    // The default path is only a place to look: one that cannot be reached (no such file, a home
    // directory this user may not enter, a file where a directory should be) holds no settings.
    if (!explicitFile && account.empty() &&
        (path.empty() || (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == EACCES || errno == ENOTDIR))))
        return {};
    // /dev/null is the usual way to say "no configuration": an empty file, not a device to refuse.
    if (path == "/dev/null") {
        if (account.empty())
            return {};
        return {Trouble::Usage, "no account [" + account + "] in " + path};
    }
    // It names servers, CA files and commands to run: nobody but its owner may have written it.
    std::string text, error;
    const int fd = open_trusted_file(path, "accounts", FileRole::Settings, error);
    if (fd < 0 || !read_trusted_file(fd, kMaxAccountsFile, text, error)) {
        const Trouble kind =
            explicitFile || !account.empty() || fd >= 0 || errno != ENOENT ? Trouble::NoInput : Trouble::Usage;
        return {kind, fd >= 0 ? "cannot read accounts file " + path + ": " + error : error};
    }
    SecretWiper wiper(text); // it may hold a password
    Parse p;
    p.wanted = account.empty() ? "default" : account;
    p.senders = senders;
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number)
        if (!parse_line(line, path + ":" + std::to_string(number) + ": ", p, layer, error))
            return {Trouble::Usage, error};
    if (!p.found && !account.empty())
        return {Trouble::Usage, "no account [" + account + "] in " + path};
    for (const char* key : {"cacert", "password-file", "oauth2-token-file", "oauth2-refresh-token-file",
                            "oauth2-client-secret-file", "queue", "aliases", "log", "tls-cert", "tls-key",
                            "unix-socket"})
        if (layer.has(key))
            layer.values[key] = {expand_home(layer.values[key].front())};
    if (p.holdsPassword) {
        // A password kept in the file itself: only its owner may read it.
        if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
            return {Trouble::NoInput, "accounts file " + path + " holds a password and others can read it; chmod 600 it"};
    }
    return {};
}

} // namespace qelmail
