// The setgid install's group: dropped at start, taken back only to open a shared secret file.
#include "files/privilege.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace qelmail {

namespace {

gid_t g_installGroup = 0;
bool g_privileged = false;

// The variables the program itself reads; every other (SSLKEYLOGFILE, the proxies libcurl takes
// from the environment, CURL_CA_BUNDLE, OPENSSL_CONF, KRB5_CONFIG, KRB5_TRACE and the like) would
// let the user steer or watch a connection that carries the system account's secret.
bool kept_variable(const char* entry)
{
    static const char* const kKept[] = {"PATH=", "HOME=", "USER=", "LOGNAME=", "LANG=", "LANGUAGE=", "TZ=",
                                        "TERM=", "XDG_CONFIG_HOME=", "XDG_STATE_HOME=", "XDG_RUNTIME_DIR=",
                                        "DBUS_SESSION_BUS_ADDRESS=", "LC_", "QELMAIL_"};
    for (const char* prefix : kKept)
        if (std::strncmp(entry, prefix, std::strlen(prefix)) == 0)
            return true;
    return false;
}

void keep_own_environment()
{
    std::vector<std::string> kept;
    for (char** entry = environ; entry && *entry; ++entry)
        if (kept_variable(*entry))
            kept.emplace_back(*entry);
    ::clearenv();
    for (const std::string& entry : kept) {
        const std::size_t equals = entry.find('=');
        ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
}

} // namespace

bool start_without_privilege()
{
    if (::geteuid() != ::getuid())
        return false;
    const gid_t real = ::getgid(), effective = ::getegid();
    if (real == effective)
        return true;
    if (::setresgid(real, real, effective) != 0 || ::getegid() != real)
        return false;
    g_installGroup = effective;
    g_privileged = true;
    keep_own_environment();
    return true;
}

bool started_privileged() { return g_privileged; }

int open_with_install_group(const char* path, int flags)
{
    if (!g_privileged)
        return ::open(path, flags);
    if (::setresgid(static_cast<gid_t>(-1), g_installGroup, static_cast<gid_t>(-1)) != 0)
        return -1;
    const int fd = ::open(path, flags);
    const int saved = errno;
    if (::setresgid(static_cast<gid_t>(-1), ::getgid(), static_cast<gid_t>(-1)) != 0) {
        // The group cannot be dropped again: nothing more may be opened with it in effect.
        std::abort();
    }
    errno = saved;
    return fd;
}

} // namespace qelmail
