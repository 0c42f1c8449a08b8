// The netrc files (see netrc.h): reading them under the trust rule and finding the entry.
#include "inputs/netrc.h"

#include "files/file_trust.h"

#include "text/secret_memory.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace qelmail {

namespace {

// The most a netrc file may hold.
constexpr std::size_t kMaxNetrc = 1 << 20;

// One entry: its machine (empty for `default`), login and password.
struct Entry {
    bool isDefault = false;
    std::string machine, login, password;
    bool hasLogin = false;
};

// Whitespace-separated tokens; a `macdef` body (up to the next empty line) is skipped.
std::vector<std::string> tokens_of(const std::string& text)
{
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = text.find_first_not_of(" \t\r\n", i);
        if (start == std::string::npos)
            break;
        const std::size_t end = std::min(text.find_first_of(" \t\r\n", start), text.size());
        tokens.push_back(text.substr(start, end - start));
        i = end;
        if (tokens.back() == "macdef") {
            tokens.pop_back();
            const std::size_t blank = text.find("\n\n", i);
            i = blank == std::string::npos ? text.size() : blank + 2;
        }
    }
    return tokens;
}

std::vector<Entry> entries_of(const std::string& text)
{
    const std::vector<std::string> t = tokens_of(text);
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const bool value = i + 1 < t.size();
        if (t[i] == "default") {
            entries.push_back(Entry{});
            entries.back().isDefault = true;
        } else if (t[i] == "machine" && value) {
            entries.push_back(Entry{});
            entries.back().machine = t[++i];
        } else if (!entries.empty() && value && (t[i] == "login" || t[i] == "password" || t[i] == "account")) {
            Entry& e = entries.back();
            const std::string& v = t[++i];
            if (t[i - 1] == "login") {
                e.login = v;
                e.hasLogin = true;
            } else if (t[i - 1] == "password") {
                e.password = v;
            }
        }
    }
    return entries;
}

} // namespace

bool netrc_entry(const std::string& text, const std::string& host, const std::string& login, std::string& password)
{
    std::vector<Entry> entries = entries_of(text);
    const Entry* chosen = nullptr;
    for (const bool defaults : {false, true}) {
        for (const Entry& e : entries)
            if (e.isDefault == defaults && (defaults || e.machine == host) && (!e.hasLogin || e.login == login) &&
                !e.password.empty()) {
                chosen = &e;
                break;
            }
        if (chosen)
            break;
    }
    if (chosen)
        password = chosen->password;
    for (Entry& e : entries)
        wipe_secret(e.password);
    return chosen != nullptr;
}

Problem netrc_password(const std::string& host, const std::string& login, std::string& password, bool& found,
                       const char* systemFile)
{
    found = false;
    const char* home = std::getenv("HOME");
    const std::string user = home && *home ? std::string(home) + "/.netrc" : std::string();
    const std::pair<std::string, FileRole> files[] = {{user, FileRole::Secret}, {systemFile, FileRole::SharedSecret}};
    for (const auto& [path, role] : files) {
        struct stat st;
        if (path.empty() || (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)))
            continue;
        std::string text, error;
        SecretWiper wiper(text);
        const int fd = open_trusted_file(path, "netrc", role, error);
        if (fd < 0 || !read_trusted_file(fd, kMaxNetrc, text, error))
            return {Trouble::NoInput, fd >= 0 ? "cannot read netrc file " + path + ": " + error : error};
        found = netrc_entry(text, host, login, password);
        if (found)
            return {};
    }
    return {};
}

} // namespace qelmail
