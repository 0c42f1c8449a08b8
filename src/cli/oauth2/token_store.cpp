/*
 * Keeps access tokens on disk between runs and lets processes take turns at refreshing them.
 * prepare_state_dir must succeed before cache_path is given its directory; the read and write
 * functions then work on that one file per account. Writing goes through a temporary file and a
 * rename, so a reader sees the old content or the new, not a part. RefreshLock uses a second file
 * beside the cache.
 */
#include "oauth2/token_store.h"

#include "inputs/file_trust.h"
#include "internal.h"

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

// mkdir -p with mode 0700 for what is made.
bool make_dirs(const std::string& dir)
{
    // The search starts at 1 to step over the root. "/home/u/x" makes "/home", "/home/u" and, once
    // no slash is left, the whole path. EEXIST also comes for a plain file, which the caller's
    // lstat check catches.
    for (std::size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
        if (::mkdir(dir.substr(0, at).c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (at == std::string::npos)
            return true;
    }
}

std::string mode_text(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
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
    if (!make_dirs(dir)) {
        error = "cannot create the state directory " + dir + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    // lstat does not follow a link, so a symbolic link in this place is refused even if it leads
    // to a directory.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "state directory " + dir + " is not a directory";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        error = "state directory " + dir + " belongs to another user; remove it or set XDG_STATE_HOME";
        return false;
    }
    // Any permission bit for group or others is enough: 0750 & 077 leaves 050, so that mode is
    // refused.
    if ((st.st_mode & 077) != 0) {
        error = "state directory " + dir + " can be used by others (mode " + mode_text(st.st_mode) + "); chmod 700 it";
        return false;
    }
    return true;
}

bool write_private_file(const std::string& path, const std::string& content, std::string& error)
{
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // The temporary file sits in the target's directory because rename cannot cross file systems.
    const std::string tmp = dir + "/." + base + ".tmp-" + std::to_string(::getpid());
    ::unlink(tmp.c_str()); // left by a process of this pid that died
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = std::string("cannot create a file next to it: ") + std::strerror(errno);
        return false;
    }
    // The data is synced before the rename; otherwise a crash could leave the new name with
    // incomplete content.
    const bool written = write_fully(fd, content.data(), content.size()) && ::fsync(fd) == 0;
    // errno is saved because close may overwrite it. The message uses the saved value when writing
    // failed, and the current one when close or rename did.
    const int saved = errno;
    if (::close(fd) != 0 || !written || ::rename(tmp.c_str(), path.c_str()) != 0) {
        error = std::string("cannot write it: ") + std::strerror(written ? errno : saved);
        ::unlink(tmp.c_str());
        return false;
    }
    // Syncing the directory makes the rename itself last through a crash. The new file is already
    // in place, so a failure here is not reported.
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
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
