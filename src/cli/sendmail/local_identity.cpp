// Expands the sender template (%U, %H) and completes a local sender name with the mail domain.
#include "sendmail/local_identity.h"

#include "sendmail/aliases.h"

#include <pwd.h>
#include <unistd.h>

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

} // namespace

bool expand_sender_template(const std::string& from, std::string& expanded, std::string& error)
{
    expanded.clear();
    for (std::size_t i = 0; i < from.size(); ++i) {
        const char next = i + 1 < from.size() ? from[i + 1] : '\0';
        if (from[i] != '%' || (next != 'U' && next != 'H')) {
            expanded += from[i];
            continue;
        }
        std::string value;
        if (next == 'U' ? !real_user_name(value) : !host_name(value)) {
            error = next == 'U' ? "the sender's %U: user id " + std::to_string(::getuid()) + " has no name in the password database"
                                : "the sender's %H: the host has no name";
            return false;
        }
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
