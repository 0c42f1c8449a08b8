// Where OAuth2 tokens are kept between runs: the private state directory
// ($XDG_STATE_HOME/qelmail, 0700) with one cached access token per account section (0600, with
// its expiry), and files replaced atomically (temporary file, fsync, rename, fsync of the
// directory), so that a crash leaves the old file or the new one, never neither.
#ifndef QELMAIL_TOKEN_STORE_H
#define QELMAIL_TOKEN_STORE_H

#include <string>

namespace qelmail {

// The state directory, created (0700, with missing parents) when absent. False with one line in
// `error` when it cannot be made or someone else could use it.
bool prepare_state_dir(std::string& dir, std::string& error);

// Replaces `path` with `content` (mode 0600) atomically. False with `error` (no file name).
bool write_private_file(const std::string& path, const std::string& content, std::string& error);

// The cache entry of an account section in `dir`.
std::string cache_path(const std::string& dir, const std::string& account);

struct CachedToken {
    std::string token;
    long long expiresAt = 0; // seconds since the epoch
    ~CachedToken();
};

// The entry at `path` when it exists, is private, and was made for `fingerprint` (the endpoint,
// client and refresh-token file it came from); false otherwise.
bool read_cached_token(const std::string& path, const std::string& fingerprint, CachedToken& entry);
bool write_cached_token(const std::string& path, const std::string& fingerprint, const CachedToken& entry,
                        std::string& error);

// An exclusive lock on `path` + ".lock" while a refresh runs, so that two processes do not spend
// one refresh token twice; waits at most `seconds`, then goes on without it.
class RefreshLock {
public:
    RefreshLock(const std::string& path, long seconds);
    ~RefreshLock();
    RefreshLock(const RefreshLock&) = delete;
    RefreshLock& operator=(const RefreshLock&) = delete;

private:
    int m_fd = -1;
};

} // namespace qelmail

#endif
