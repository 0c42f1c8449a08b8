/*
 * Collects the bytes a run needs from files, standard input, a command or the terminal. For the
 * login, resolve_secret switches on the configured source; the file and command readers cut what
 * they get to its first line, while the prompt reads a single line itself. The prompt changes the
 * terminal and three signal handlers and puts them back afterwards. It shares g_promptFd and
 * g_savedTerminal with its handler, so only one prompt may run at a time.
 */
#include "inputs.h"

#include "mail_text.h"

#include "exit_status.h"

#include <fcntl.h>
#include <signal.h>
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
    // Without a line feed find gives npos and substr takes the whole text. "pw\r\nmore" gives
    // "pw\r" here, and "pw" once the carriage return is dropped.
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// Everything `f` holds from here to its end.
bool read_stream(std::FILE* f, std::string& content, std::string& error)
{
    content.clear();
    char block[65536];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, f)) > 0)
        content.append(block, got);
    // fread returns 0 both at the end and on an error, and only ferror tells them apart.
    if (std::ferror(f)) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

bool read_whole_file(const std::string& path, std::string& content, std::string& error)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = std::strerror(errno);
        return false;
    }
    const bool ok = read_stream(f, content, error);
    std::fclose(f);
    return ok;
}

bool read_standard_input(std::string& content, std::string& error)
{
    content.clear();
    char block[65536];
    // Ends at the end of input or on an error. EINTR matches no branch that returns, so the read
    // is tried again and what was collected is kept.
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, block, sizeof block);
        if (got > 0) {
            content.append(block, static_cast<std::size_t>(got));
        } else if (got == 0 || errno == EBADF) {
            return true;
        } else if (errno != EINTR) {
            error = std::strerror(errno);
            return false;
        }
    }
}

bool standard_input_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

bool read_body_source(const std::string& path, std::string& content, std::string& error)
{
    return path == "-" ? read_standard_input(content, error) : read_whole_file(path, content, error);
}

bool read_secret_file(const std::string& path, const char* what, std::string& secret, std::string& error,
                      int& status)
{
    // Set ahead of the checks so that the early returns carry it; it is also left so on success,
    // so look at the result before the status.
    status = kExitNoInput;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        error = std::string("cannot read ") + what + " file " + path + ": " + std::strerror(errno);
        return false;
    }
    // 077 covers every group and other bit: 0640 leaves 040 and is refused, 0600 leaves 0 and
    // passes. The mode of something that is not a regular file, such as a pipe, is not tested.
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
    // pclose waits for the command and returns its wait status, or -1, which is no wait status and
    // is tested first. A command ended by a signal has no exit status to name. Output is dropped
    // when the command fails, even if a line was printed.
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

namespace {

// The terminal as it was before the prompt turned echo off, for the signal handler.
int g_promptFd = -1;
// Filled before the handlers are installed, so they have real settings to put back.
termios g_savedTerminal;

// Runs inside a signal handler, so it keeps to calls POSIX allows there. The raised signal stays
// blocked until the handler returns; then the default action ends the process, and the parent sees
// a death by that signal.
extern "C" void restore_terminal_and_die(int sig)
{
    if (g_promptFd >= 0)
        tcsetattr(g_promptFd, TCSANOW, &g_savedTerminal);
    signal(sig, SIG_DFL);
    raise(sig);
}

// The index here is also the index into `previous`, and the loops and array types count to 3, so a
// change in length must be made in all of them.
const int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Echo off, with the handlers that put it back; returns false when `fd` is no terminal.
bool echo_off(int fd, struct sigaction (&previous)[3])
{
    // On failure no handler is installed and `previous` stays unfilled, so echo_back_on may only
    // follow a true result.
    if (tcgetattr(fd, &g_savedTerminal) != 0)
        return false;
    g_promptFd = fd;
    struct sigaction restore {};
    restore.sa_handler = restore_terminal_and_die;
    sigemptyset(&restore.sa_mask);
    for (int i = 0; i < 3; ++i)
        sigaction(kPromptSignals[i], &restore, &previous[i]);
    termios quiet = g_savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The handlers are already in place, so a signal cannot leave echo off. TCSAFLUSH also
    // discards what was typed before the prompt.
    tcsetattr(fd, TCSAFLUSH, &quiet);
    return true;
}

void echo_back_on(int fd, const struct sigaction (&previous)[3])
{
    // The terminal is restored before the handlers are, so a signal in between still finds echo
    // on.
    tcsetattr(fd, TCSAFLUSH, &g_savedTerminal);
    g_promptFd = -1;
    for (int i = 0; i < 3; ++i)
        sigaction(kPromptSignals[i], &previous[i], nullptr);
}

} // namespace

bool ask_secret(const std::string& prompt, std::string& secret)
{
    // /dev/tty is the controlling terminal even when standard input is redirected, so a message
    // piped in is not taken for the password.
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct sigaction previous[3];
    const bool isTerminal = echo_off(fd, previous);
    ssize_t ignored = ::write(fd, prompt.data(), prompt.size());
    secret.clear();
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n' && secret.size() < 4096)
        secret += c;
    if (isTerminal)
        echo_back_on(fd, previous);
    // The user's Enter was not echoed, so the line is ended here.
    ignored = ::write(fd, "\n", 1);
    (void)ignored;
    ::close(fd);
    if (!secret.empty() && secret.back() == '\r')
        secret.pop_back();
    // Says only whether there was a terminal: an empty answer there gives true with an empty
    // secret.
    return isTerminal;
}

bool resolve_secret(const Settings& s, std::string& secret, std::string& error, int& status)
{
    using Kind = SecretSource::Kind;
    switch (s.secret.kind) {
    case Kind::TokenFile: return read_secret_file(s.secret.value, "OAuth2 token", secret, error, status);
    case Kind::PasswordFile: return read_secret_file(s.secret.value, "password", secret, error, status);
    case Kind::PasswordCommand: return run_secret_command(s.secret.value, secret, error, status);
    case Kind::Password:
    case Kind::Token: secret = s.secret.value; return true;
    case Kind::Prompt: break;
    }
    // Reached for Kind::Prompt; the other sources have returned from the switch.
    if (ask_secret("Password for " + s.user + " at " + s.host + ": ", secret))
        return true;
    error = "no password for " + quote_for_error(s.user) +
            ": give --password-file FILE, --password-cmd CMD or QELMAIL_PASSWORD";
    status = kExitUsage;
    return false;
}

} // namespace qelmail
