// Expands the sender template (%U, %H, %C, %M) and completes a local sender name with the mail domain.
#include "sendmail/local_identity.h"

#include "files/file_trust.h"
#include "text/ascii.h"
#include "text/mail_text.h"
#include "sendmail/aliases.h"

#include <netdb.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <new>

#include <vector>

namespace qelmail {

namespace {

bool real_user_name(std::string& name)
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name ||
        !*found->pw_name)
        return false;
    name = found->pw_name;
    return true;
}

bool host_name(std::string& name)
{
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || !buffer[0])
        return false;
    name = buffer;
    return true;
}

// A canonical-name look-up: the request and the name it asks for, together on the heap (below).
struct CanonicalNameLookup {
    std::string host;
    addrinfo hints{};
    gaicb request{};
};

// The host's canonical name: its name as the resolver knows it (/etc/hosts first, on a usual
// nsswitch.conf), else the name it gives itself. The look-up is bounded: a resolver that does not
// answer within kCanonicalNameSeconds leaves the name as the host gives it. A look-up that cannot be
// cancelled then still writes into its request later, so that request is left to it (once a run).
constexpr long kCanonicalNameSeconds = 5;

bool canonical_host_name(std::string& name)
{
    if (!host_name(name))
        return false;
    auto* lookup = new (std::nothrow) CanonicalNameLookup;
    if (!lookup)
        return true;
    lookup->host = name;
    lookup->hints.ai_flags = AI_CANONNAME;
    lookup->request.ar_name = lookup->host.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb* requests[] = {&lookup->request};
    if (::getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr) != 0) {
        delete lookup;
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kCanonicalNameSeconds);
    const gaicb* const waiting[] = {&lookup->request};
    for (int round = 0; round < 100 && ::gai_error(&lookup->request) == EAI_INPROGRESS; ++round) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        const timespec wait{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
        ::gai_suspend(waiting, 1, &wait); // early on a signal: waited again, within the same bound
    }
    if (::gai_error(&lookup->request) == EAI_INPROGRESS) {
        const int cancelled = ::gai_cancel(&lookup->request);
        if (cancelled == EAI_CANCELED)
            delete lookup;
        if (cancelled != EAI_ALLDONE)
            return true; // still running, the request stays with the resolver's thread
    }
    addrinfo* found = lookup->request.ar_result;
    if (::gai_error(&lookup->request) == 0 && found && found->ai_canonname && *found->ai_canonname)
        name = found->ai_canonname;
    if (found)
        ::freeaddrinfo(found);
    delete lookup;
    return true;
}

// The mail name of the machine: the first line of /etc/mailname (Debian's policy), read under the
// trust rules of a settings file.
bool mail_name(std::string& name, std::string& error)
{
    std::string text;
    const int fd = open_trusted_file(kMailNameFile, "mail name", FileRole::Settings, error);
    if (fd < 0 || !read_trusted_file(fd, 1024, text, error)) {
        error = "the sender's %M: " + error;
        return false;
    }
    name = trim(text.substr(0, text.find('\n')));
    if (!name.empty() && is_host_name(name))
        return true;
    error = std::string("the sender's %M: ") + kMailNameFile + " does not hold a domain name";
    return false;
}

bool expand_one(char key, std::string& value, std::string& error)
{
    switch (key) {
    case 'U':
        if (real_user_name(value))
            return true;
        error = "the sender's %U: user id " + std::to_string(::getuid()) + " has no name in the password database";
        return false;
    case 'M': return mail_name(value, error);
    default:
        if (key == 'H' ? host_name(value) : canonical_host_name(value))
            return true;
        error = std::string("the sender's %") + key + ": the host has no name";
        return false;
    }
}

} // namespace

const char* const kMailNameFile = "/etc/mailname";

bool expand_sender_template(const std::string& from, std::string& expanded, std::string& error)
{
    expanded.clear();
    for (std::size_t i = 0; i < from.size(); ++i) {
        const char next = i + 1 < from.size() ? from[i + 1] : '\0';
        if (from[i] != '%' || std::strchr("UHCM", next) == nullptr || next == '\0') {
            expanded += from[i];
            continue;
        }
        std::string value;
        if (!expand_one(next, value, error))
            return false;
        expanded += value;
        ++i;
    }
    return true;
}

std::string complete_sender(const std::string& sender, const std::string& mailDomain)
{
    if (mailDomain.empty() || !is_local_name(sender))
        return sender;
    return sender + "@" + mailDomain;
}

} // namespace qelmail
