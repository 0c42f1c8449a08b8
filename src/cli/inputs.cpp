#include "inputs.h"

#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qelmail {

namespace {

std::string first_line(const std::string& text)
{
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

} // namespace

bool read_whole_file(const std::string& path, std::string& content, std::string& error)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = std::strerror(errno);
        return false;
    }
    content.clear();
    char block[65536];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, f)) > 0)
        content.append(block, got);
    const bool failed = std::ferror(f);
    const int saved = errno;
    std::fclose(f);
    if (failed) {
        error = std::strerror(saved);
        return false;
    }
    return true;
}

bool read_secret_file(const std::string& path, const char* what, std::string& secret, std::string& error,
                      int& status)
{
    status = kExitNoInput;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        error = std::string("cannot read ") + what + " file " + path + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
        error = std::string(what) + " file " + path + " can be read by others; chmod 600 it";
        return false;
    }
    std::string content;
    if (!read_whole_file(path, content, error)) {
        error = std::string("cannot read ") + what + " file " + path + ": " + error;
        return false;
    }
    secret = first_line(content);
    if (secret.empty()) {
        error = std::string(what) + " file " + path + " is empty";
        status = kExitDataErr;
        return false;
    }
    return true;
}

bool run_secret_command(const std::string& command, std::string& secret, std::string& error, int& status)
{
    status = kExitNoInput;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (!p) {
        error = std::string("cannot run the password command: ") + std::strerror(errno);
        return false;
    }
    std::string output;
    char block[4096];
    std::size_t got;
    // The first line is all that is needed; the rest is read (up to a bound) so the command is
    // not killed by a broken pipe while it still writes.
    while ((got = std::fread(block, 1, sizeof block, p)) > 0 && output.size() < (1u << 20))
        output.append(block, got);
    const int rc = ::pclose(p);
    if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0) {
        error = "the password command failed" +
                (rc != -1 && WIFEXITED(rc) ? " with exit status " + std::to_string(WEXITSTATUS(rc)) : std::string());
        return false;
    }
    secret = first_line(output);
    if (secret.empty()) {
        error = "the password command printed no password";
        return false;
    }
    return true;
}

bool ask_secret(const std::string& prompt, std::string& secret)
{
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    termios saved{};
    const bool isTerminal = tcgetattr(fd, &saved) == 0;
    if (isTerminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    ssize_t ignored = ::write(fd, prompt.data(), prompt.size());
    secret.clear();
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n' && secret.size() < 4096)
        secret += c;
    if (isTerminal)
        tcsetattr(fd, TCSAFLUSH, &saved);
    ignored = ::write(fd, "\n", 1);
    (void)ignored;
    ::close(fd);
    if (!secret.empty() && secret.back() == '\r')
        secret.pop_back();
    return isTerminal;
}

} // namespace qelmail
