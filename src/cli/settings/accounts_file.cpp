// Finding, reading and checking the accounts files, and the section asked for built from them.
#include "settings/accounts_file.h"

#include "settings/account_sections.h"

#include "delivery/exit_status.h"
#include "files/file_trust.h"
#include "text/ascii.h"
#include "text/mail_text.h"
#include "text/secret_memory.h"

#include <sys/stat.h>

#include <algorithm>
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
    return key == kInheritKey || (row && row->inFile);
}

struct Parse {
    std::string section;
    bool holdsPassword = false; // in any section: the file is just as readable whichever is used
};

// One line of the file; false with `error` when it cannot be read as a section header, a comment or
// a known "key = value".
bool parse_line(const std::string& line, int number, Parse& p, AccountsText& file, std::string& error)
{
    const std::string where = file.path + ":" + std::to_string(number) + ": ";
    const std::string text = trim(line);
    if (text.empty() || text[0] == '#' || text[0] == ';')
        return true;
    if (text.front() == '[') {
        if (text.back() != ']' || text.size() < 3) {
            error = where + "cannot parse section header " + quote_for_error(text);
            return false;
        }
        p.section = trim(text.substr(1, text.size() - 2));
        if (file.sections.emplace(p.section, std::vector<FileEntry>()).second)
            file.order.push_back(p.section);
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
    if (key == kInheritKey && p.section == kDefaultsSection) {
        error = where + "[defaults] cannot inherit: it is where every section starts";
        return false;
    }
    // A password, or a proxy URL with credentials (user:password@host).
    p.holdsPassword = p.holdsPassword || key == "password" ||
                      (key == "proxy" && text.find('@', equals) != std::string::npos);
    file.sections[p.section].push_back({key, trim(text.substr(equals + 1)), number});
    return true;
}

// Reads and checks one accounts file. On failure: the problem, and errno as the opening left it.
Problem read_accounts_text(const std::string& path, bool explicitFile, AccountsText& file)
{
    file.path = path;
    file.system = path == kSystemAccountsFile;
    // /dev/null is the usual way to say "no configuration": an empty file, not a device to refuse.
    if (path == "/dev/null")
        return {};
    // It names servers, CA files and commands to run: nobody but its owner may have written it.
    std::string text, error;
    const int fd = open_trusted_file(path, "accounts", FileRole::Settings, error);
    if (fd < 0 || !read_trusted_file(fd, kMaxAccountsFile, text, error)) {
        const int opened = errno;
        Problem problem(explicitFile || fd >= 0 || opened != ENOENT ? Trouble::NoInput : Trouble::Usage,
                        fd >= 0 ? "cannot read accounts file " + path + ": " + error : error);
        errno = opened;
        return problem;
    }
    SecretWiper wiper(text); // it may hold a password
    Parse p;
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number)
        if (!parse_line(line, number, p, file, error))
            return {Trouble::Usage, error};
    struct stat st;
    // A password kept in the file itself: only its owner may read it.
    if (p.holdsPassword && ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
        return {Trouble::NoInput, "accounts file " + path + " holds a password and others can read it; chmod 600 it"};
    return {};
}

// The files to read, the system-wide one first: the one named, else those of the system and the
// user that can be reached, else the user's path (for lines that name it).
std::vector<std::string> accounts_paths(const std::string& given)
{
    if (!given.empty())
        return {given};
    std::vector<std::string> paths;
    if (reachable(kSystemAccountsFile))
        paths.push_back(kSystemAccountsFile);
    const std::string own = default_path();
    if (reachable(own) || paths.empty())
        paths.push_back(own);
    return paths;
}

// Reads the files; a system-wide file this user may not read is left out when the user has a file
// of their own (it holds the accounts of other senders).
Problem read_accounts_files(const std::string& given, const std::string& account, std::vector<AccountsText>& files)
{
    const std::vector<std::string> paths = accounts_paths(given);
    for (const std::string& path : paths) {
        // The default path is only a place to look: one that cannot be reached (no such file, a home
        // directory this user may not enter, a file where a directory should be) holds no settings.
        if (given.empty() && account.empty() && !reachable(path))
            continue;
        AccountsText file;
        Problem problem = read_accounts_text(path, !given.empty() || !account.empty(), file);
        if (problem.ok()) {
            files.push_back(std::move(file));
            continue;
        }
        if (path == kSystemAccountsFile && given.empty() && paths.size() > 1 && errno == EACCES)
            continue;
        return problem;
    }
    return {};
}

std::string file_names(const std::vector<std::string>& paths)
{
    std::string text;
    for (const std::string& path : paths)
        text += (text.empty() ? "" : " or ") + path;
    return text;
}

// Every section's from, as built (its [defaults] and inherit keys in force): the user's sections
// first, in the order of the file.
bool list_senders(const std::vector<AccountsText>& files, std::vector<AccountSender>& senders, std::string& error)
{
    std::vector<std::string> names;
    for (auto file = files.rbegin(); file != files.rend(); ++file)
        for (const std::string& name : file->order)
            if (name != kDefaultsSection && std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
    for (const std::string& name : names) {
        Layer layer{Layer::Source::AccountsFile, "", {}};
        if (!build_section(files, name, layer, error))
            return false;
        if (layer.has("from"))
            senders.push_back({name, layer.values.at("from").front()});
    }
    return true;
}

} // namespace

const char* const kSystemAccountsFile = "/etc/qelmail/config";

Problem load_accounts_file(const std::string& given, const std::string& account, Layer& layer,
                           std::vector<AccountSender>* senders)
{
    const std::vector<std::string> paths = accounts_paths(given);
    layer.origin = paths.back();
    if (account == kDefaultsSection)
        return {Trouble::Usage, "[defaults] is no account: it holds the keys every section starts from"};
    std::vector<AccountsText> files;
    if (Problem p = read_accounts_files(given, account, files); !p.ok())
        return p;
    if (!account.empty() && !has_section(files, account))
        return {Trouble::Usage, "no account [" + account + "] in " + file_names(paths)};
    std::string error;
    if (!build_section(files, account.empty() ? "default" : account, layer, error) ||
        (senders && !list_senders(files, *senders, error)))
        return {Trouble::Usage, error};
    for (const char* key : {"cacert", "password-file", "oauth2-token-file", "oauth2-refresh-token-file",
                            "oauth2-client-secret-file", "queue", "aliases", "log", "tls-cert", "tls-key",
                            "unix-socket"})
        if (layer.has(key))
            layer.values[key] = {expand_home(layer.values[key].front())};
    return {};
}

} // namespace qelmail
