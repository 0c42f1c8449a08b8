// The queue's directory and the files in it, reached safely: DIR from a trusted parent and private
// to its user, and its tmp/, new/ and failed/ each private; an entry opened only as a regular
// file, never through a symbolic link and never in a way that could wait (a FIFO named like one).
#ifndef QELMAIL_QUEUE_DIR_H
#define QELMAIL_QUEUE_DIR_H

#include "files/fd.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace qelmail {

// The three subdirectories, open for the *at() calls.
struct QueueDirs {
    std::string path;
    Fd tmp, fresh, failed;
};

// Checks DIR (see prepare_queue_dir) and opens its subdirectories, making what is missing.
bool open_queue_dirs(const std::string& dir, QueueDirs& dirs, std::string& error);

// An entry's header section is small; this only bounds what a damaged file can make us read.
constexpr std::size_t kMaxHeader = 16u << 20;

// Reads a regular file (open_entry made sure of it) into `data`: at most a little over `limit`
// octets, and with `stopAtHeaderEnd` no further than the read that brings the blank line.
bool read_all(int fd, std::string& data, std::size_t limit, bool stopAtHeaderEnd);

// Opens an entry without waiting, and only a regular file: then Yes, with `size` its size (and
// `opened` its stat, when given). Gone: removed meanwhile. NotRegular and Error: `why` says what is
// wrong.
enum class Opened { Yes, Gone, NotRegular, Error };
Opened open_entry(int dir, const std::string& id, Fd& fd, std::uint64_t& size, std::string& why,
                  struct stat* opened = nullptr);

// The entry IDs in a directory, sorted (IDs begin with their creation time). False when the
// directory cannot be read (errno set): an empty list would say "no mail waiting".
bool entry_ids(int dir, std::vector<std::string>& ids);

// Scratch files of writers and flushes that died long ago.
void remove_stale_scratch(const QueueDirs& dirs);

inline std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

} // namespace qelmail

#endif
