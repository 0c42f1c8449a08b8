#include "oauth2/token_store.h"

#include "files/durable.h"
#include "files/file_trust.h"
#include "files/private_dir.h"
#include "text/mail_text.h"
#include "text/secret_memory.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qelmail {

namespace {

std::string state_dir_path()
{
    // A relative XDG_STATE_HOME is ignored and HOME is tried instead; with neither, the empty
    // result makes prepare_state_dir fail.
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/')
        return std::string(xdg) + "/qelmail";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.local/state/qelmail";
    return "";
}

// Keeps section names from becoming paths: letters, digits, '.', '_' and '-' stay, the rest is %XX.
std::string file_name_for(const std::string& account)
{
    std::string name;
    // The bytes are unsigned because isalnum is undefined for negative values and %02X must give
    // two digits.
    for (unsigned char c : account) {
        // A leading dot is escaped, so no name is hidden or "..". The percent sign is escaped too,
        // which keeps different accounts apart: "a/b" becomes "a%2Fb", and "a%2Fb" becomes
        // "a%252Fb".
        if (std::isalnum(c) || c == '_' || c == '-' || (c == '.' && !name.empty())) {
            name += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            name += hex;
        }
    }
    return name;
}

} // namespace

CachedToken::~CachedToken() { wipe_secret(token); }

bool prepare_state_dir(std::string& dir, std::string& error)
{
    dir = state_dir_path();
    if (dir.empty()) {
        error = "no state directory for the OAuth2 token cache: set XDG_STATE_HOME or HOME";
        return false;
    }
    Fd opened;
    return open_private_dir(dir, "state", DirRole::Secret, true, opened, error);
}

bool write_private_file(const std::string& path, const std::string& content, std::string& error)
{
    std::string warning;
    if (!replace_file(path, content, error, warning))
        return false;
    if (!warning.empty())
        std::fprintf(stderr, "qelmail: %s: %s; a crash now may bring back the file as it was\n",
                     quote_for_error(path).c_str(), warning.c_str());
    return true;
}

std::string cache_path(const std::string& dir, const std::string& account)
{
    return dir + "/oauth2-" + file_name_for(account.empty() ? "default" : account) + ".json";
}

bool read_cached_token(const std::string& path, const std::string& fingerprint, CachedToken& entry)
{
    struct stat st;
    // A cache file that does not exist yet is the normal first run and simply means no token.
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    std::string error, text;
    SecretWiper wiper(text);
    const int fd = open_trusted_file(path, "OAuth2 token cache", FileRole::Secret, error);
    if (fd < 0 || !read_trusted_file(fd, 64 * 1024, text, error))
        return false;
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    // An entry for other settings, or one with a missing or mistyped token or expiry, counts as no
    // entry, and `entry` stays untouched.
    bool ok = json.is_object() && json.value("for", "") == fingerprint && json.contains("access_token") &&
              json["access_token"].is_string() && json.contains("expires_at") && json["expires_at"].is_number_integer();
    if (ok) {
        entry.token = json["access_token"].get<std::string>();
        entry.expiresAt = json["expires_at"].get<long long>();
        wipe_secret(json["access_token"].get_ref<std::string&>());
    }
    return ok;
}

bool write_cached_token(const std::string& path, const std::string& fingerprint, const CachedToken& entry,
                        std::string& error)
{
    nlohmann::json json = {{"for", fingerprint}, {"access_token", entry.token}, {"expires_at", entry.expiresAt}};
    std::string text = json.dump() + "\n";
    wipe_secret(json["access_token"].get_ref<std::string&>());
    const bool ok = write_private_file(path, text, error);
    wipe_secret(text);
    return ok;
}

RefreshLock::RefreshLock(const std::string& path, long seconds)
{
    // The lock has its own file because the cache file is replaced by a rename: a lock on it would
    // stay with the old file while others locked the new one.
    m_fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // The lock is tried every 50 ms without blocking, since a blocking flock has no time limit of
    // its own.
    while (m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(m_fd);
            // With -1 the lock is not held. The constructor does not report this, and Token goes
            // on to refresh without it.
            m_fd = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

RefreshLock::~RefreshLock()
{
    // Closing the descriptor releases the lock; the lock file itself stays for the next process.
    if (m_fd >= 0)
        ::close(m_fd);
}

} // namespace qelmail
