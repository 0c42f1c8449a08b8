// A file descriptor that is closed when it goes out of scope, and the one-line wording of a failed
// system call on a file, for everything the program keeps on disk.
#ifndef QELMAIL_FILES_FD_H
#define QELMAIL_FILES_FD_H

#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace qelmail {

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { Reset(-1); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    void Reset(int fd)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    // Hands the descriptor over, unclosed.
    int Release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // close(2)'s own result: a write error may show only here.
    int Close()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd >= 0 ? ::close(fd) : 0;
    }

private:
    int m_fd;
};

// "WHAT "PATH": strerror(errno)", the path quoted as error lines quote names.
std::string sys_error(const std::string& what, const std::string& path);

// A file mode's permission bits as chmod takes them: "0755".
std::string mode_text(mode_t mode);

// dir/name, with one slash between them.
std::string join_path(const std::string& dir, const std::string& name);

// The directory part of `path`: "." for a bare name, "/" for a name in the root.
std::string directory_of(const std::string& path);

// The last part of `path` (after its last slash), trailing slashes left out.
std::string base_name_of(const std::string& path);

} // namespace qelmail

#endif
