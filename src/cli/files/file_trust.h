// Whether a file that steers the program (the accounts file) or holds a secret (a password or token
// file) may be believed, in the manner of ssh: a file that someone else could have written is not
// read at all.
#ifndef QELMAIL_FILE_TRUST_H
#define QELMAIL_FILE_TRUST_H

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace qelmail {

enum class FileRole {
    Settings, // the accounts file: others may read it, nobody but its owner may change it
    Secret,   // a password or token file: nobody but its owner may do anything with it
    // A password, token or OAuth2 client secret file named by the system-wide accounts file: as
    // Secret, but when root owns it its group may read it (mode 0640), so that an administrator
    // can give the account to a group of senders (www-data, cron users) and to nobody else.
    SharedSecret,
};

// What the trust check looks at: the file's and its directory's type, mode and owner (stat(2)).
struct FileFacts {
    mode_t mode = 0;
    uid_t owner = 0;
    std::string dir; // the directory's name, for the message
    mode_t dirMode = 0;
    uid_t dirOwner = 0;
};

// Empty when the file may be trusted by `caller`; otherwise why not, as the end of a sentence that
// starts with the file's name, e.g. "can be written by others (mode 0666); chmod 600 it". Rules:
// a regular file; owned by the caller or root; group and others may not write it, and for a secret
// may have no permission at all (a shared secret owned by root: but for its group's read); its directory owned by the caller or root and writable by nobody
// else unless it is sticky (as /tmp is).
std::string trust_problem(const FileFacts& facts, uid_t caller, FileRole role);

// The directory part of the rule alone, for a directory that is walked through or written into:
// empty, or e.g. "is in directory /srv, which others can write (mode 0777)".
std::string directory_problem(const std::string& dir, mode_t mode, uid_t owner, uid_t caller);

// Opens `path` for reading when it passes trust_problem for the effective user, following symbolic
// links (the directory checked is the one that holds the file itself, and the link's own when it
// differs). Never blocks, not even on a FIFO. Returns the descriptor, or -1 with `error` set to one
// line such as "password file ./pw can be read by its group (mode 0640); chmod 600 it"; `what`
// names the file ("password", "accounts").
int open_trusted_file(const std::string& path, const char* what, FileRole role, std::string& error);

// Opens `path` to append to it (made 0600 when missing), the way a log is written: its directory
// reached from the root as open_trusted_dir does (no symbolic link, no directory someone else could
// change on the way), the file itself never through a symbolic link, never blocking on a FIFO, and
// only when it passes trust_problem (Settings) for the effective user: root appends to no file
// another user owns. Returns the descriptor, or -1 with `error` one line ("what file PATH ...").
int open_trusted_append(const std::string& path, const char* what, std::string& error);

// The whole content of a descriptor from open_trusted_file, at most `limit` bytes; closes it.
// False with `error` (no file name) when reading fails or the file is longer than `limit`.
bool read_trusted_file(int fd, std::size_t limit, std::string& content, std::string& error);

// The most a key file (a TLS client key, a DKIM key) may hold: a 16384-bit RSA key in PEM is about
// 13 KiB.
constexpr std::size_t kMaxKeyFile = 64 * 1024;

} // namespace qelmail

#endif
