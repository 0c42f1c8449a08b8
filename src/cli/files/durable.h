// Durable writes: a file's bytes reach the disk (fsync) before its name does (rename), and the
// name before anyone is told (fsync of its directory), so that a crash leaves the old file or the
// new one, never neither and never half of one.
#ifndef QELMAIL_DURABLE_H
#define QELMAIL_DURABLE_H

#include <functional>
#include <string>

namespace qelmail {

// Writes `head` and `body` into dir/name (mode 0600, never through a symbolic link), then what
// `more` writes into the descriptor (none: nothing more; false with errno set, or 0 for "ended
// early"), and fsyncs and closes the file. `flags` adds O_EXCL for a new file or O_TRUNC to
// replace a scratch file. `shown` is dir's path for `error`. On failure nothing is left behind.
bool write_synced(int dir, const std::string& shown, const std::string& name, const std::string& head,
                  const std::string& body, int flags, std::string& error,
                  const std::function<bool(int fd)>& more = nullptr);

// fsync(2) of a directory: the names made, renamed or removed in it are on disk.
bool sync_dir(int dir, const std::string& shown, std::string& error);

// Moves dir `from`/name to `to`/name (`toShown` is `to`'s path) and syncs `to`: the step that
// makes a file written and synced in a scratch directory known. False with `error` when the rename
// failed (the file stays where it was); true once it is renamed, with `warning` set when `to`
// could not be synced (the file is there, but a crash may yet lose its name).
bool rename_synced(int from, int to, const std::string& name, const std::string& toShown, std::string& error,
                   std::string& warning);

// Replaces `path` with `content` (mode 0600): a scratch file beside it, written and synced, renamed
// over it, and the directory synced. False with `error` (no file name) when `path` still holds
// what it held; true when it holds `content`, with `warning` (no file name) set when the
// directory could not be synced, so that a crash may yet bring back the old file.
bool replace_file(const std::string& path, const std::string& content, std::string& error, std::string& warning);

} // namespace qelmail

#endif
