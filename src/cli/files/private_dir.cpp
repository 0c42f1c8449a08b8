// Trusted paths and private directories: see private_dir.h.
#include "files/private_dir.h"

#include "files/file_trust.h"

#include "text/mail_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qelmail {

namespace {

bool check_trusted(int fd, const std::string& shown, const std::string& label, bool create, std::string& error)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        error = sys_error("cannot check directory", shown);
        return false;
    }
    const std::string problem = directory_problem(shown, st.st_mode, st.st_uid, geteuid());
    if (problem.empty())
        return true;
    error = label + " " + problem + (create ? "; nothing was created" : "");
    return false;
}

// Makes `name` in `at` (0700 whatever the umask, set by descriptor) and opens it.
int make_dir(int at, const std::string& name)
{
    if (mkdirat(at, name.c_str(), 0700) != 0)
        return -1;
    const int fd = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && fchmod(fd, 0700) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::string private_dir_problem(const struct stat& st, DirRole role)
{
    if (!S_ISDIR(st.st_mode))
        return "is not a directory";
    if (st.st_uid != geteuid())
        return "belongs to uid " + std::to_string(st.st_uid) + ", not to uid " + std::to_string(geteuid()) +
               " who runs qelmail; use a directory of your own";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return "can be written by group or others (mode " + mode_text(st.st_mode) + "); chmod 700 it";
    if (role == DirRole::Secret && (st.st_mode & 077))
        return "can be used by group or others (mode " + mode_text(st.st_mode) + "); chmod 700 it";
    return "";
}

bool open_trusted_dir(const std::string& path, const std::string& label, bool create, Fd& dir, std::string& error)
{
    const bool absolute = !path.empty() && path[0] == '/';
    std::string shown = absolute ? "/" : ".";
    dir.Reset(open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid()) {
        error = sys_error("cannot open directory", shown);
        return false;
    }
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t slash = path.find('/', at);
        const std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        at = slash == std::string::npos ? path.size() : slash + 1;
        if (part.empty() || part == ".")
            continue;
        if (!check_trusted(dir.Get(), shown, label, create, error))
            return false;
        shown = shown == "/" ? "/" + part : shown == "." && !absolute ? part : shown + "/" + part;
        int next = openat(dir.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create)
            next = make_dir(dir.Get(), part);
        if (next < 0) {
            error = sys_error(create ? "cannot create directory" : "cannot open directory", shown);
            return false;
        }
        dir.Reset(next);
    }
    return check_trusted(dir.Get(), shown, label, create, error);
}

bool open_private_subdir(int at, const std::string& name, const std::string& shown, const std::string& what,
                         DirRole role, bool create, Fd& dir, std::string& error)
{
    const std::string label = what + " directory " + quote_for_error(shown);
    struct stat st;
    if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT && create) {
        dir.Reset(make_dir(at, name));
        if (!dir.Valid()) {
            error = sys_error("cannot create " + what + " directory", shown);
            return false;
        }
    } else if (S_ISLNK(st.st_mode)) {
        error = label + " is a symbolic link; give the directory itself";
        return false;
    } else {
        dir.Reset(openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!dir.Valid() || fstat(dir.Get(), &st) != 0) {
        error = errno == ENOTDIR ? label + " is not a directory" : sys_error("cannot open " + what + " directory", shown);
        return false;
    }
    const std::string problem = private_dir_problem(st, role);
    if (problem.empty())
        return true;
    error = label + " " + problem;
    return false;
}

bool open_private_dir(const std::string& path, const std::string& what, DirRole role, bool create, Fd& dir,
                      std::string& error)
{
    if (path.empty()) {
        error = "the " + what + " directory is empty";
        return false;
    }
    const std::string name = base_name_of(path);
    if (name.empty() || name == "." || name == "..") {
        error = what + " directory " + quote_for_error(path) + " names no directory of its own";
        return false;
    }
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    Fd parent;
    return open_trusted_dir(directory_of(trimmed), what + " directory " + quote_for_error(path), create, parent,
                            error) &&
           open_private_subdir(parent.Get(), name, path, what, role, create, dir, error);
}

} // namespace qelmail
