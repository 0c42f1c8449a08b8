// Runs a secret's shell command bounded in time and output: fork and exec of /bin/sh -c with a process
// group of its own (so that the whole of it can be stopped), standard input /dev/null, standard
// output a pipe read with poll against the deadline, and a clean signal state (dispositions the
// program set, such as an ignored or caught SIGPIPE, are not the command's business).
#include "inputs/bounded_command.h"

#include "text/secret_memory.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>

extern char** environ;

namespace qelmail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kDrainBytes = 1 << 20;      // read and dropped after the kept bytes
constexpr auto kGrace = std::chrono::seconds(2);  // from SIGTERM to SIGKILL
constexpr int kTickMs = 20;                       // how often to look at the child without a pidfd

struct Running {
    pid_t pid = -1;
    int out = -1;   // the read end of its standard output, non-blocking
    int pidfd = -1; // readable once it has ended (Linux 5.3), else -1
};

int millis_until(Clock::time_point t)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return left <= 0 ? 0 : left > 3600000 ? 3600000 : static_cast<int>(left);
}

void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Whether the group's leader has ended, without reaping it: while it is a zombie its process
// group ID cannot be taken by another process, so signalling the group stays safe.
bool has_ended(const Running& r)
{
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    return ::waitid(P_PID, static_cast<id_t>(r.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == r.pid;
}

bool wait_ended(const Running& r, Clock::time_point until)
{
    for (;;) {
        if (has_ended(r))
            return true;
        int wait = millis_until(until);
        if (wait == 0)
            return false;
        pollfd p{r.pidfd, POLLIN, 0};
        if (r.pidfd < 0 && wait > kTickMs)
            wait = kTickMs;
        ::poll(&p, r.pidfd >= 0 ? 1 : 0, wait);
    }
}

// In the child between fork and exec, so only system calls. The raw calls reach every signal,
// the C library's own (32 and 33) too, which its wrappers refuse and posix_spawn leaves ignored.
[[noreturn]] void exec_shell(char* const argv[], int out)
{
    ::setpgid(0, 0);
    // The kernel's struct sigaction, all zero: SIG_DFL, no flags, nothing blocked, whatever the
    // order of its fields on the architecture.
    struct {
        void* fields[4];
        unsigned char spare[16];
    } byDefault{};
    const std::uint64_t none = 0; // the kernel's set of 64 signals
    for (int sig = 1; sig <= 64; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            ::syscall(SYS_rt_sigaction, sig, &byDefault, nullptr, sizeof none);
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0)
        ::_exit(127);
    ::execve("/bin/sh", argv, environ);
    ::_exit(127); // as a shell says of a command it cannot find
}

bool spawn_shell(const std::string& command, Running& r, std::string& error)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return false;
    }
    std::string shell = "sh", flag = "-c", text = command;
    char* argv[] = {&shell[0], &flag[0], &text[0], nullptr};
    r.pid = ::fork();
    if (r.pid == 0)
        exec_shell(argv, fds[1]);
    const int forkError = errno;
    ::close(fds[1]);
    if (r.pid < 0) {
        ::close(fds[0]);
        error = std::strerror(forkError);
        return false;
    }
    ::setpgid(r.pid, r.pid); // as the child does: whichever comes first, the group exists from here
    r.out = fds[0];
    ::fcntl(r.out, F_SETFL, O_NONBLOCK);
#ifdef SYS_pidfd_open
    r.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, r.pid, 0)); // close-on-exec by itself
#endif
    return true;
}

// Reads what the pipe holds now into `output` (then into `drain`, counted in `dropped`); false at
// its end, on an error, or when enough has been dropped: time to close it.
bool read_available(int fd, std::string& output, std::size_t& have, std::size_t& dropped)
{
    char drain[4096];
    for (;;) {
        const bool keep = have < output.size();
        if (!keep && dropped >= kDrainBytes)
            return false;
        const ssize_t got = keep ? ::read(fd, &output[have], output.size() - have) : ::read(fd, drain, sizeof drain);
        if (got > 0) {
            (keep ? have : dropped) += static_cast<std::size_t>(got);
            continue;
        }
        wipe_bytes(drain, sizeof drain);
        if (got < 0 && errno == EINTR)
            continue;
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Reads the output until the pipe ends or the leader has ended (what a leftover background
// process would still write is not waited for); false when the deadline came first.
bool read_output(Running& r, Clock::time_point deadline, std::string& output)
{
    std::size_t have = 0, dropped = 0;
    while (r.out >= 0) {
        int wait = millis_until(deadline);
        if (wait == 0)
            break;
        if (r.pidfd < 0 && wait > kTickMs)
            wait = kTickMs;
        pollfd p[2] = {{r.out, POLLIN, 0}, {r.pidfd, POLLIN, 0}};
        ::poll(p, r.pidfd >= 0 ? 2 : 1, wait);
        const bool ended = r.pidfd >= 0 ? (p[1].revents & POLLIN) != 0 : has_ended(r);
        if ((p[0].revents != 0 || ended) && !read_available(r.out, output, have, dropped))
            close_fd(r.out);
        if (ended)
            close_fd(r.out);
    }
    output.resize(have);
    return r.out < 0;
}

// SIGTERM to the whole group (with SIGCONT, for a member that was stopped), a grace for the leader
// to end, then SIGKILL to whatever is left of the group.
void stop_group(const Running& r)
{
    ::kill(-r.pid, SIGTERM);
    ::kill(-r.pid, SIGCONT);
    wait_ended(r, Clock::now() + kGrace);
    ::kill(-r.pid, SIGKILL);
}

int reap(const Running& r)
{
    int status = 0;
    while (::waitpid(r.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

bool set_foreground(int tty, pid_t group)
{
    // Blocked, SIGTTOU does not stop a process group that is not in the foreground when it calls
    // tcsetpgrp.
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &old);
    const bool done = ::tcsetpgrp(tty, group) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return done;
}

// The controlling terminal handed to the command's group while it runs, as a shell does for a job,
// when this program has it in the foreground: a command that asks for a passphrase there is not
// stopped by SIGTTIN, and a Ctrl-C there reaches it.
class ForegroundTerminal {
public:
    explicit ForegroundTerminal(pid_t group) : m_fd(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC))
    {
        if (m_fd >= 0 && (::tcgetpgrp(m_fd) != ::getpgrp() || !set_foreground(m_fd, group)))
            close_fd(m_fd);
    }
    ~ForegroundTerminal()
    {
        if (m_fd >= 0)
            set_foreground(m_fd, ::getpgrp());
        close_fd(m_fd);
    }
    ForegroundTerminal(const ForegroundTerminal&) = delete;
    ForegroundTerminal& operator=(const ForegroundTerminal&) = delete;

private:
    int m_fd;
};

} // namespace

CommandEnd run_bounded_command(const std::string& command, long seconds, std::size_t limit, std::string& output)
{
    CommandEnd end;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    Running r;
    wipe_secret(output);
    output.assign(limit, '\0');
    if (!spawn_shell(command, r, end.error)) {
        output.clear();
        return end;
    }
    end.started = true;
    int status = 0;
    {
        ForegroundTerminal terminal(r.pid);
        end.timedOut = !read_output(r, deadline, output) || !wait_ended(r, deadline);
        if (end.timedOut)
            stop_group(r);
        status = reap(r);
    }
    close_fd(r.out);
    close_fd(r.pidfd);
    if (!end.timedOut && WIFEXITED(status))
        end.exitStatus = WEXITSTATUS(status);
    else if (!end.timedOut && WIFSIGNALED(status))
        end.signal = WTERMSIG(status);
    return end;
}

} // namespace qelmail
