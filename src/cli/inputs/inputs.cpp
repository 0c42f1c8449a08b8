#include "inputs/inputs.h"

#include "inputs/keyring.h"
#include "inputs/netrc.h"

#include "text/byte_size.h"
#include "text/mail_text.h"
#include "text/secret_memory.h"
#include "delivery/exit_status.h"
#include "files/file_trust.h"
#include "inputs/bounded_command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace qelmail {

namespace {

// The first line, line end removed, copied into a buffer that is never reallocated.
void take_first_line(const std::string& text, std::string& line)
{
    // For "pw\r\nmore" `end` is 3, then 2 after the carriage return, which leaves "pw". In an
    // empty text `end` is 0, and the test below keeps from reading in front of it.
    std::size_t end = text.find('\n');
    if (end == std::string::npos)
        end = text.size();
    if (end > 0 && text[end - 1] == '\r')
        --end;
    // Wiped before reserve, which may move the string and free the old buffer with the earlier
    // secret still in it.
    wipe_secret(line);
    line.reserve(end);
    line.assign(text, 0, end);
}

// Everything `f` holds from here to its end, if that is at most `limit` bytes: read up to the limit,
// so that an endless stream such as /dev/zero ends too. `name` names the source in the line.
Problem read_stream(std::FILE* f, const std::string& name, std::uint64_t limit, std::string& content)
{
    content.clear();
    std::unique_ptr<char[]> block(new char[65536]);
    std::size_t got;
    while ((got = std::fread(block.get(), 1, 65536, f)) > 0) {
        if (content.size() + got > limit) {
            std::string().swap(content);
            return {Trouble::BadData,
                    name + " is larger than the size limit of " + byte_size_text(limit) + ", so no mail is sent"};
        }
        content.append(block.get(), got);
    }
    if (std::ferror(f))
        return {Trouble::NoInput, "cannot read " + name + ": " + std::strerror(errno)};
    return {};
}

// The rule every secret meets, wherever it came from; `where` starts the line.
Problem check_secret(const std::string& secret, const std::string& where)
{
    const std::string problem = secret_problem(secret);
    if (problem.empty())
        return {};
    return {Trouble::BadData, where + " " + problem};
}

// A secret file is small: anything longer is not one.
constexpr std::size_t kMaxSecretFile = 1 << 20;

} // namespace

Problem read_whole_file(const std::string& path, const char* what, std::uint64_t limit, std::string& content)
{
    const std::string name = std::string(what) + " file " + path;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f)
        return {Trouble::NoInput, "cannot read " + name + ": " + std::strerror(errno)};
    return read_stream(f.get(), name, limit, content);
}

Problem read_standard_input(std::uint64_t limit, std::string& content)
{
    content.clear();
    std::unique_ptr<char[]> block(new char[65536]);
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, block.get(), 65536);
        if (got > 0) {
            if (content.size() + static_cast<std::size_t>(got) > limit) {
                std::string().swap(content);
                return {Trouble::BadData, "standard input is larger than the size limit of " + byte_size_text(limit) +
                                              ", so no mail is sent"};
            }
            content.append(block.get(), static_cast<std::size_t>(got));
        } else if (got == 0 || errno == EBADF) { // a closed descriptor 0 reads as nothing
            return {};
        } else if (errno != EINTR) {
            return {Trouble::NoInput, std::string("cannot read standard input: ") + std::strerror(errno)};
        }
    }
}

bool standard_input_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

StandardInput standard_input_kind()
{
    struct stat in, null;
    // A closed descriptor makes fstat fail and counts as no data, like a terminal, where reading
    // would wait for someone to type.
    if (::fstat(STDIN_FILENO, &in) != 0 || standard_input_is_terminal())
        return StandardInput::NoData;
    // st_rdev names the device itself, so /dev/null is known by whatever path it was opened. An
    // empty regular file or pipe still counts as Data.
    const bool isNull = S_ISCHR(in.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
                        in.st_rdev == null.st_rdev;
    return isNull ? StandardInput::NoData : StandardInput::Data;
}

Problem read_body_source(const std::string& path, const char* what, std::uint64_t limit, std::string& content)
{
    return path == "-" ? read_standard_input(limit, content) : read_whole_file(path, what, limit, content);
}

Problem read_secret_file(const std::string& path, const char* what, std::string& secret, FileRole role)
{
    std::string error;
    const int fd = open_trusted_file(path, what, role, error);
    if (fd < 0)
        return {Trouble::NoInput, error};
    std::string content;
    SecretWiper wiper(content);
    if (!read_trusted_file(fd, kMaxSecretFile, content, error))
        return {Trouble::NoInput, "cannot read " + std::string(what) + " file " + path + ": " + error};
    const std::string name = std::string(what) + " file " + path;
    if (content.find('\0') != std::string::npos)
        return {Trouble::BadData, name + " holds a NUL byte"};
    take_first_line(content, secret);
    if (secret.empty())
        return {Trouble::BadData, name + " is empty"};
    return check_secret(secret, "the first line of " + name);
}

Problem run_secret_command(const std::string& command, const char* what, const char* option, long seconds,
                           std::string& secret)
{
    // The first line is all that is needed; the rest is read (up to a bound) so the command is
    // not killed by a broken pipe while it still writes.
    std::string output;
    SecretWiper wiper(output);
    const CommandEnd end = run_bounded_command(command, seconds, kMaxSecretFile, output);
    const std::string name = std::string("the ") + what + " command (" + option + ")";
    if (!end.started)
        return {Trouble::NoInput, "cannot run " + name + ": " + end.error};
    if (end.timedOut)
        return {Trouble::Temporary, name + " did not finish within the time limit of " + std::to_string(seconds) +
                                        " s (--timeout), so it was stopped"};
    if (end.exitStatus != 0)
        return {Trouble::NoInput, std::string("the ") + what + " command failed" +
                                      (end.exitStatus > 0 ? " with exit status " + std::to_string(end.exitStatus)
                                                          : " (ended by signal " + std::to_string(end.signal) + ")")};
    take_first_line(output, secret);
    if (secret.empty())
        return {Trouble::NoInput, std::string("the ") + what + " command printed no " + what};
    return check_secret(secret, std::string("the ") + what + " the command printed");
}

namespace {

// The terminal as it was before the prompt turned echo off, for the signal handler.
int g_promptFd = -1;
termios g_savedTerminal;

// tcsetattr, signal and raise may be called from a signal handler; a change here must keep to such
// calls. The raised signal takes effect when the handler returns, now with the default action.
extern "C" void restore_terminal_and_die(int sig)
{
    if (g_promptFd >= 0)
        tcsetattr(g_promptFd, TCSANOW, &g_savedTerminal);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Goes in step with `previous`: the old action of entry i is kept in previous[i], and the loops
// have the length 3 written out.
const int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Echo off, with the handlers that put it back; returns false when `fd` is no terminal.
bool echo_off(int fd, struct sigaction (&previous)[3])
{
    if (tcgetattr(fd, &g_savedTerminal) != 0)
        return false;
    // The order matters: settings saved, descriptor published, handlers installed, and only then
    // echo turned off, so a signal at any point finds what it needs to restore.
    g_promptFd = fd;
    struct sigaction restore {};
    restore.sa_handler = restore_terminal_and_die;
    sigemptyset(&restore.sa_mask);
    for (int i = 0; i < 3; ++i)
        sigaction(kPromptSignals[i], &restore, &previous[i]);
    termios quiet = g_savedTerminal;
    // Only ECHO is cleared; line mode stays as it was, so the user can still correct the line
    // before pressing Enter.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fd, TCSAFLUSH, &quiet);
    return true;
}

// Only for use after echo_off returned true, since otherwise neither the saved settings nor
// `previous` were filled by it.
void echo_back_on(int fd, const struct sigaction (&previous)[3])
{
    tcsetattr(fd, TCSAFLUSH, &g_savedTerminal);
    g_promptFd = -1;
    for (int i = 0; i < 3; ++i)
        sigaction(kPromptSignals[i], &previous[i], nullptr);
}

} // namespace

bool ask_secret(const std::string& prompt, std::string& secret)
{
    // Opens the controlling terminal and not standard input, which may be carrying the message.
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct sigaction previous[3];
    const bool isTerminal = echo_off(fd, previous);
    ssize_t ignored = ::write(fd, prompt.data(), prompt.size());
    wipe_secret(secret);
    secret.reserve(kMaxSecretOctets + 1); // never reallocated: no copy left in freed memory
    char c = 0;
    // `<=` lets in one byte more than kMaxSecretOctets, so an entry that is too long can still be
    // told by its length; the reserve above has room for exactly that.
    while (::read(fd, &c, 1) == 1 && c != '\n' && secret.size() <= kMaxSecretOctets)
        secret += c;
    c = 0;
    if (isTerminal)
        echo_back_on(fd, previous);
    ignored = ::write(fd, "\n", 1);
    (void)ignored;
    ::close(fd);
    if (!secret.empty() && secret.back() == '\r')
        secret.pop_back();
    // False means that there is no terminal to ask on. An empty entry gives true and is left for
    // the caller to judge.
    return isTerminal;
}

namespace {

// The sources below the named ones, in the order of the one rule (settings.h): the keyring when
// it was asked for, the netrc files, the terminal.
Problem unnamed_password(const Settings& s, std::string& secret)
{
    const bool keyring = s.secret.kind == SecretSource::Kind::Keyring;
    if (keyring) {
        std::string error;
        const KeyringLookup found = keyring_password(s.host, s.user, secret, error);
        if (found == KeyringLookup::Found)
            return check_secret(secret, "the password in the keyring");
        if (found == KeyringLookup::Failed)
            return {Trouble::NoInput, error};
    }
    bool found = false;
    if (Problem netrc = netrc_password(s.host, s.user, secret, found); !netrc.ok())
        return netrc;
    if (found)
        return check_secret(secret, "the password in the netrc file");
    if (ask_secret("Password for " + s.user + " at " + s.host + ": ", secret))
        return check_secret(secret, "the password typed");
    return {Trouble::Usage,
            "no password for " + quote_for_error(s.user) + " at " + quote_for_error(s.host) +
                (keyring ? " in the keyring (store one with qelmail --store-password" +
                               (s.account.empty() ? std::string() : " --account " + s.account) + ") or in a netrc file"
                         : ": give --password-file FILE, --password-cmd CMD, QELMAIL_PASSWORD, --keyring or a netrc entry")};
}

} // namespace

Problem resolve_secret(const Settings& s, std::string& secret)
{
    using Kind = SecretSource::Kind;
    const FileRole role = s.secret.namedBySystemFile ? FileRole::SharedSecret : FileRole::Secret;
    switch (s.secret.kind) {
    case Kind::TokenFile: return read_secret_file(s.secret.value, "OAuth2 token", secret, role);
    case Kind::PasswordFile: return read_secret_file(s.secret.value, "password", secret, role);
    case Kind::PasswordCommand:
        return run_secret_command(s.secret.value, "password", "--password-cmd", s.timeout, secret);
    case Kind::TokenCommand:
        return run_secret_command(s.secret.value, "OAuth2 token", "--oauth2-token-cmd", s.timeout, secret);
    case Kind::Password:
        secret = s.secret.value;
        return check_secret(secret, "the password (QELMAIL_PASSWORD or the accounts file)");
    case Kind::Token:
        secret = s.secret.value;
        return check_secret(secret, "the OAuth2 token (QELMAIL_OAUTH2_TOKEN)");
    case Kind::RefreshTokenFile: // traded for access tokens by oauth2_login, never sent itself
        return read_secret_file(s.secret.value, "OAuth2 refresh token", secret, role);
    case Kind::Keyring:
    case Kind::Prompt: break;
    }
    return unnamed_password(s, secret);
}

} // namespace qelmail
