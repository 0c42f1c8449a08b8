// The queue's directory and its files, reached safely: see queue_dir.h.
#include "queue/queue_dir.h"

#include "queue/entry_format.h"

#include "files/private_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qelmail {

namespace {

const char* const kSubdirs[] = {"tmp", "new", "failed"};
// Left over in DIR/tmp by a writer that died: no writer takes this long.
constexpr std::int64_t kStaleTemporary = 36 * 3600;

} // namespace

bool open_queue_dirs(const std::string& dir, QueueDirs& dirs, std::string& error)
{
    Fd top;
    if (!open_private_dir(dir, "queue", DirRole::Private, true, top, error))
        return false;
    dirs.path = dir;
    Fd* const subs[] = {&dirs.tmp, &dirs.fresh, &dirs.failed};
    // Every part that exists is checked before anything missing is created.
    struct stat st;
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 3; ++i) {
            const bool exists = fstatat(top.Get(), kSubdirs[i], &st, AT_SYMLINK_NOFOLLOW) == 0;
            if (exists == (pass == 1) || subs[i]->Valid())
                continue;
            if (!open_private_subdir(top.Get(), kSubdirs[i], join_path(dir, kSubdirs[i]), "queue", DirRole::Private,
                                     pass == 1, *subs[i], error))
                return false;
        }
    }
    return true;
}

// A read that fills less than it asked for has met the end of the file (POSIX), so no further read
// is needed to see it.
bool read_all(int fd, std::string& data, std::size_t limit, bool stopAtHeaderEnd)
{
    data.clear();
    if (!stopAtHeaderEnd && limit < SIZE_MAX)
        data.reserve(limit + 1);
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        data.append(buffer, static_cast<std::size_t>(n));
        if ((stopAtHeaderEnd && data.find("\n\n") != std::string::npos) || data.size() > limit ||
            static_cast<std::size_t>(n) < sizeof buffer)
            return true;
    }
}

// A FIFO named like an entry would block the open, and any read after it.
Opened open_entry(int dir, const std::string& id, Fd& fd, std::uint64_t& size, std::string& why, struct stat* opened)
{
    fd.Reset(openat(dir, id.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat st;
    if (!fd.Valid()) {
        why = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
        return errno == ENOENT ? Opened::Gone : errno == ELOOP ? Opened::NotRegular : Opened::Error;
    }
    if (fstat(fd.Get(), &st) != 0) {
        why = std::strerror(errno);
        return Opened::Error;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
        fd.Reset(-1);
        return Opened::NotRegular;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    if (opened)
        *opened = st;
    return Opened::Yes;
}

bool entry_ids(int dir, std::vector<std::string>& ids)
{
    ids.clear();
    const int copy = dup(dir);
    DIR* d = copy >= 0 ? fdopendir(copy) : nullptr;
    if (!d) {
        const int saved = errno;
        if (copy >= 0)
            ::close(copy);
        errno = saved;
        return false;
    }
    rewinddir(d);
    errno = 0;
    while (const dirent* e = readdir(d))
        if (is_entry_id(e->d_name))
            ids.push_back(e->d_name);
    const int saved = errno;
    closedir(d);
    std::sort(ids.begin(), ids.end());
    errno = saved;
    return saved == 0;
}

void remove_stale_scratch(const QueueDirs& dirs)
{
    const int copy = dup(dirs.tmp.Get());
    DIR* d = copy >= 0 ? fdopendir(copy) : nullptr;
    if (!d) {
        if (copy >= 0)
            ::close(copy);
        return;
    }
    const std::int64_t oldest = now_seconds() - kStaleTemporary;
    struct stat st;
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.' && fstatat(dirs.tmp.Get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && st.st_mtime < oldest)
            unlinkat(dirs.tmp.Get(), e->d_name, 0);
    closedir(d);
}

} // namespace qelmail
