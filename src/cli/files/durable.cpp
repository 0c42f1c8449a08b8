// Durable writes: see durable.h.
#include "files/durable.h"

#include "files/fd.h"

#include "message/held_message.h"
#include "text/mail_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qelmail {

bool write_synced(int dir, const std::string& shown, const std::string& name, const std::string& head,
                  const std::string& body, int flags, std::string& error, const std::function<bool(int fd)>& more)
{
    Fd fd(openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | flags, 0600));
    if (!fd.Valid()) {
        error = sys_error("cannot create file", join_path(shown, name));
        return false;
    }
    errno = 0;
    if (fchmod(fd.Get(), 0600) != 0 || !write_fully(fd.Get(), head.data(), head.size()) ||
        !write_fully(fd.Get(), body.data(), body.size()) || (more && !more(fd.Get())) || fsync(fd.Get()) != 0 ||
        fd.Close() != 0) {
        if (errno == 0)
            errno = EIO; // what was being copied ended early
        error = sys_error("cannot write file", join_path(shown, name));
        fd.Reset(-1);
        unlinkat(dir, name.c_str(), 0);
        return false;
    }
    return true;
}

bool sync_dir(int dir, const std::string& shown, std::string& error)
{
    if (fsync(dir) == 0)
        return true;
    error = sys_error("cannot sync directory", shown);
    return false;
}

bool rename_synced(int from, int to, const std::string& name, const std::string& toShown, std::string& error,
                   std::string& warning)
{
    warning.clear();
    if (renameat(from, name.c_str(), to, name.c_str()) != 0) {
        error = sys_error("cannot move " + quote_for_error(name) + " into", toShown);
        return false;
    }
    if (fsync(to) != 0)
        warning = sys_error("cannot sync directory", toShown);
    return true;
}

bool replace_file(const std::string& path, const std::string& content, std::string& error, std::string& warning)
{
    warning.clear();
    const std::string dirPath = directory_of(path);
    const std::string scratch = "." + base_name_of(path) + ".tmp-" + std::to_string(getpid());
    Fd dir(open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid()) {
        error = std::string("cannot open its directory: ") + std::strerror(errno);
        return false;
    }
    unlinkat(dir.Get(), scratch.c_str(), 0); // left by a process of this pid that died
    std::string why;
    if (!write_synced(dir.Get(), dirPath, scratch, "", content, O_EXCL, why)) {
        error = "cannot write it: " + why;
        return false;
    }
    if (renameat(dir.Get(), scratch.c_str(), dir.Get(), base_name_of(path).c_str()) != 0) {
        error = std::string("cannot write it: ") + std::strerror(errno);
        unlinkat(dir.Get(), scratch.c_str(), 0);
        return false;
    }
    if (fsync(dir.Get()) != 0)
        warning = std::string("it was written, but its directory could not be synced: ") + std::strerror(errno);
    return true;
}

} // namespace qelmail
