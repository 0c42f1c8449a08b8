// Directories the program keeps its own files in (the queue, the OAuth2 state, the delivery log's
// directory): reached one directory at a time from the root (or the working directory), each one
// checked before anything in it is followed or made, so that nobody else can plant a symbolic
// link or a directory of their own on the way; the last one private to the caller.
#ifndef QELMAIL_PRIVATE_DIR_H
#define QELMAIL_PRIVATE_DIR_H

#include "files/fd.h"

#include <sys/stat.h>

#include <string>

namespace qelmail {

// What a private directory may give group and others: Private, no write (the queue, whose entries
// are 0600 each); Secret, nothing at all (the OAuth2 state, which holds tokens).
enum class DirRole { Private, Secret };

// Empty when `st` is a directory of the caller's that gives others no more than `role` allows;
// else the end of a sentence that starts with the directory's name, e.g. "can be written by group
// or others (mode 0777); chmod 700 it".
std::string private_dir_problem(const struct stat& st, DirRole role);

// Opens `path` (a directory), one component at a time: each directory on the way must pass the
// file-trust rule for directories (owned by the caller or root, writable by nobody else unless
// sticky) before anything in it is followed. With `create`, what is missing is made (0700, by
// descriptor, whatever the umask). `label` names what the path is for in the one line of `error`
// (e.g. `queue directory "q"`); a refusal creates and writes nothing.
bool open_trusted_dir(const std::string& path, const std::string& label, bool create, Fd& dir, std::string& error);

// Opens `name` in the directory `at` as a private directory: never through a symbolic link, made
// (0700) when it is missing and `create` is set. `shown` is its path for `error`, `what` the kind
// ("queue", "state") that starts the line "WHAT directory "SHOWN" ...".
bool open_private_subdir(int at, const std::string& name, const std::string& shown, const std::string& what,
                         DirRole role, bool create, Fd& dir, std::string& error);

// The whole of both: `path`'s parents trusted, `path` itself private (made when missing and
// `create` is set). `what` as above.
bool open_private_dir(const std::string& path, const std::string& what, DirRole role, bool create, Fd& dir,
                      std::string& error);

} // namespace qelmail

#endif
