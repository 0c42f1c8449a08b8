// Where a domain's users submit mail: RFC 6186's SRV records (_submissions._tcp before
// _submission._tcp, RFC 8314's preference for implicit TLS), then the domain's mail client
// configuration over HTTPS (autoconfig.DOMAIN, then DOMAIN's .well-known).
#ifndef QELMAIL_DISCOVERY_H
#define QELMAIL_DISCOVERY_H

#include <string>
#include <vector>

namespace qelmail {

// The address being configured, its domain as given and as its IDNA 2008 A-label.
struct MailAddress {
    std::string address;
    std::string localPart;
    std::string domain;
    std::string asciiDomain;
};

struct SubmissionServer {
    std::string host;
    std::string port;
    bool implicitTls = true; // else STARTTLS
    bool login = true;       // the server wants a login (autoconfig may say "none")
    std::string user;        // the login, when the configuration names one; empty: the address
    bool oauth2 = false;     // the configuration names OAuth2 among its methods
    std::string source;      // where it was found, for the section's comment
};

struct Discovery {
    bool found = false;
    SubmissionServer server;
    bool refused = false;   // the domain's SRV records say it offers no submission service
    bool temporary = false; // a look-up failed for now: nothing found may be found later
    std::vector<std::string> tried; // what each step met, for the line that says nothing was found
};

// Looks in DNS, then over HTTPS (verified with `caFile`, else the system's store); each query and
// each request waits at most `timeout` seconds.
Discovery discover_submission(const MailAddress& mail, const std::string& caFile, long timeout);

// A DNS host name: dot-separated labels of letters, digits and hyphens, as a server's name is.
bool is_dns_host_name(const std::string& name);

} // namespace qelmail

#endif
