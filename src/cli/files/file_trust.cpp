// The trust rule for files that steer the program or hold a secret, and the opening and reading
// of such files.
#include "files/file_trust.h"

#include "files/fd.h"
#include "files/private_dir.h"
#include "files/privilege.h"

#include "text/mail_text.h"
#include "text/secret_memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qelmail {

namespace {

const char* kind_of(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

bool trusted_owner(uid_t owner, uid_t caller) { return owner == caller || owner == 0; }

std::string owner_problem(uid_t owner)
{
    return "is owned by user " + std::to_string(owner) + ", not by you or root";
}

// The permissions a file may not grant, most dangerous first.
std::string mode_problem(mode_t mode, FileRole role, uid_t owner)
{
    const bool shared = role == FileRole::SharedSecret && owner == 0;
    const std::string fix = " (mode " + mode_text(mode) + "); chmod " + (shared ? "640" : "600") + " it";
    if (mode & S_IWOTH)
        return "can be written by others" + fix;
    if (mode & S_IWGRP)
        return "can be written by its group" + fix;
    if (role == FileRole::Settings)
        return "";
    if (mode & S_IROTH)
        return "can be read by others" + fix;
    if ((mode & S_IRGRP) && !shared)
        return "can be read by its group" + fix;
    if (mode & (S_IXGRP | S_IXOTH))
        return "gives its group or others access" + fix;
    return "";
}

std::string directory_facts_problem(const FileFacts& f, uid_t caller)
{
    const std::string where = "is in directory " + f.dir + ", ";
    if (!trusted_owner(f.dirOwner, caller))
        return where + "which is owned by user " + std::to_string(f.dirOwner) + ", not by you or root";
    if (f.dirMode & S_ISVTX)
        return "";
    if (f.dirMode & S_IWOTH)
        return where + "which others can write (mode " + mode_text(f.dirMode) + ")";
    if (f.dirMode & S_IWGRP)
        return where + "which its group can write (mode " + mode_text(f.dirMode) + ")";
    return "";
}

// The directories whose writers could replace the file: the one holding the file itself and, for
// a symbolic link, the one holding the link.
bool directories_of(const std::string& path, std::string dirs[2], int& count)
{
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved))
        return false;
    count = 0;
    dirs[count++] = directory_of(resolved);
    struct stat link;
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char linkDir[PATH_MAX];
        const std::string given = directory_of(path);
        if (::realpath(given.c_str(), linkDir) && dirs[0] != linkDir)
            dirs[count++] = linkDir;
    }
    return true;
}

} // namespace

std::string trust_problem(const FileFacts& f, uid_t caller, FileRole role)
{
    if (!S_ISREG(f.mode))
        return std::string("is ") + kind_of(f.mode) + ", not a regular file";
    if (!trusted_owner(f.owner, caller))
        return owner_problem(f.owner);
    const std::string modeProblem = mode_problem(f.mode, role, f.owner);
    if (!modeProblem.empty())
        return modeProblem;
    return directory_facts_problem(f, caller);
}

std::string directory_problem(const std::string& dir, mode_t mode, uid_t owner, uid_t caller)
{
    FileFacts facts;
    facts.dir = dir;
    facts.dirMode = mode;
    facts.dirOwner = owner;
    return directory_facts_problem(facts, caller);
}

int open_trusted_file(const std::string& path, const char* what, FileRole role, std::string& error)
{
    const std::string name = std::string(what) + " file " + path;
    struct stat before;
    if (::stat(path.c_str(), &before) != 0) {
        error = "cannot read " + name + ": " + std::strerror(errno);
        return -1;
    }
    // Nothing but a regular file is opened: a FIFO would block and a device may act on an open.
    FileFacts facts;
    facts.mode = before.st_mode;
    facts.owner = before.st_uid;
    facts.dirMode = S_IFDIR | 0755;
    if (!S_ISREG(before.st_mode)) {
        error = name + " " + trust_problem(facts, ::geteuid(), role);
        return -1;
    }
    // A secret the system-wide file names is opened with a setgid install's group (privilege.h).
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const int fd = role == FileRole::SharedSecret ? open_with_install_group(path.c_str(), flags)
                                                  : ::open(path.c_str(), flags);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        error = "cannot read " + name + ": " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    std::string dirs[2];
    int count = 0;
    if (!directories_of(path, dirs, count)) {
        error = "cannot read " + name + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    facts.mode = st.st_mode;
    facts.owner = st.st_uid;
    std::string problem = st.st_ino != before.st_ino || st.st_dev != before.st_dev ? "changed while it was checked" : "";
    for (int i = 0; i < count && problem.empty(); ++i) {
        struct stat dir;
        if (::stat(dirs[i].c_str(), &dir) != 0) {
            problem = "is in directory " + dirs[i] + ", which cannot be checked: " + std::strerror(errno);
            break;
        }
        facts.dir = dirs[i];
        facts.dirMode = dir.st_mode;
        facts.dirOwner = dir.st_uid;
        problem = trust_problem(facts, ::geteuid(), role);
    }
    if (!problem.empty()) {
        error = name + " " + problem;
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int open_trusted_append(const std::string& path, const char* what, std::string& error)
{
    const std::string name = std::string(what) + " file " + quote_for_error(path);
    const std::string dirPath = directory_of(path);
    Fd dir;
    if (!open_trusted_dir(dirPath, name, false, dir, error))
        return -1;
    Fd fd(::openat(dir.Get(), base_name_of(path).c_str(),
                   O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    struct stat st, in;
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || ::fstat(dir.Get(), &in) != 0) {
        error = errno == ELOOP ? name + " is a symbolic link; name the file itself"
                               : "cannot open " + name + ": " + std::strerror(errno);
        return -1;
    }
    FileFacts facts;
    facts.mode = st.st_mode;
    facts.owner = st.st_uid;
    facts.dir = dirPath;
    facts.dirMode = in.st_mode;
    facts.dirOwner = in.st_uid;
    const std::string problem = trust_problem(facts, ::geteuid(), FileRole::Settings);
    if (!problem.empty()) {
        error = name + " " + problem;
        return -1;
    }
    return fd.Release();
}

bool read_trusted_file(int fd, std::size_t limit, std::string& content, std::string& error)
{
    // One buffer of the largest allowed size, so that a secret is never copied by a reallocation
    // into memory that is freed without being wiped.
    content.clear();
    content.resize(limit + 1);
    std::size_t got = 0;
    while (got <= limit) {
        const ssize_t n = ::read(fd, &content[got], limit + 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = std::strerror(errno);
            ::close(fd);
            wipe_secret(content);
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got > limit) {
        error = "it is longer than " + std::to_string(limit) + " bytes";
        wipe_secret(content);
        return false;
    }
    content.resize(got);
    return true;
}

} // namespace qelmail
