// --configure: the address read and its domain made an A-label (IDNA 2008, as addresses are),
// the server discovered, or for the providers' own domains and the domains they host (known by
// their MX) taken from what the providers publish, and written as an accounts-file section whose
// keys are the option table's.
#include "discover/configure.h"

#include "discover/discovery.h"
#include "discover/srv_lookup.h"

#include "message/address.h"
#include "text/ascii.h"
#include "text/mail_text.h"


#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qelmail {

namespace {

// The OAuth2 providers of oauth2_config's presets: their own mail domains, the names of their
// submission servers, the server they publish for those domains, the names of their incoming
// mail servers, and the server they publish for the domains they host (Google Workspace,
// Microsoft 365), which are known by their MX records.
struct Provider {
    const char* preset;
    std::vector<std::string> domains;
    std::vector<std::string> hosts; // a name, or ".suffix"
    SubmissionServer server;
    std::vector<std::string> exchanges; // ".suffix"
    SubmissionServer hosted;
};

const std::vector<Provider>& providers()
{
    static const std::vector<Provider> list = {
        {"google", {"gmail.com", "googlemail.com"}, {"smtp.gmail.com", ".gmail.com", ".googlemail.com", ".google.com"},
         {"smtp.gmail.com", "465", true, true, "", true, "Google's published settings"},
         {".google.com", ".googlemail.com"},
         {"smtp.gmail.com", "465", true, true, "", true, ""}},
        {"microsoft", {"outlook.com", "hotmail.com", "live.com", "msn.com"},
         {"smtp.office365.com", "smtp-mail.outlook.com", ".outlook.com", ".office365.com"},
         {"smtp-mail.outlook.com", "587", false, true, "", true, "Microsoft's published settings"},
         {".protection.outlook.com"},
         {"smtp.office365.com", "587", false, true, "", true, ""}},
    };
    return list;
}

bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

const Provider* provider_of_domain(const std::string& asciiDomain)
{
    for (const Provider& p : providers())
        for (const std::string& d : p.domains)
            if (asciiDomain == d)
                return &p;
    return nullptr;
}

const Provider* provider_of_host(const std::string& host)
{
    const std::string name = lower(host);
    for (const Provider& p : providers())
        for (const std::string& h : p.hosts)
            if (h[0] == '.' ? ends_with(name, h) : name == h)
                return &p;
    return nullptr;
}

bool read_address(const std::string& text, MailAddress& mail, std::string& error)
{
    // A bare addr-spec of plain characters; the grammar and the domain's IDNA 2008 A-labels are the
    // address parser's.
    bool plain = !text.empty();
    for (const unsigned char c : text)
        plain = plain && c > 0x20 && c != 0x7f && !std::strchr("<>()[],;:\"\\", c);
    error = "--configure " + quote_for_error(text) + " is not an address such as alice@example.org";
    Mailbox box;
    std::string why;
    if (!plain || !parse_mailbox(text, box, why) || !box.displayName.empty()) {
        const std::string quoted = quote_for_error(text) + " ";
        if (plain && why.compare(0, quoted.size(), quoted) == 0)
            error += ": it " + why.substr(quoted.size());
        return false;
    }
    mail = {text, box.localPart, box.domain, lower(box.asciiDomain)};
    return is_dns_host_name(mail.asciiDomain);
}

std::string secret_lines(const SubmissionServer& server, const Provider* preset, const std::string& account)
{
    if (!server.login)
        return "";
    if (preset)
        return std::string("oauth2-provider = ") + preset->preset + "\n" +
               "oauth2-refresh-token-file = ~/.config/qelmail/" + account + ".refresh\n" +
               "# oauth2-client-id = the ID of the client you registered (see OAUTH2 in qelmail(1))\n" +
               (preset->preset == std::string("google") ? "# oauth2-client-secret-file = a file with its secret\n" : "") +
               "# then, once: qelmail --authorize --account " + account + "\n";
    return std::string(server.oauth2 ? "# The server names OAuth2 among its login methods: see OAUTH2 in qelmail(1).\n" : "") +
           "# The password: asked on the terminal, or keyring = yes (store it with\n"
           "# qelmail --store-password --account " + account + "), password-file or password-cmd.\n";
}

std::string section_of(const MailAddress& mail, const SubmissionServer& server)
{
    const Provider* preset = provider_of_domain(mail.asciiDomain);
    preset = preset ? preset : provider_of_host(server.host);
    const std::string& account = mail.address;
    std::string text = "# The submission server of " + mail.domain + ", from " + server.source + ".\n"
                       "# Put this section in ~/.config/qelmail/config (or $XDG_CONFIG_HOME/qelmail/config)\n"
                       "# and send with --account " + account + ", or name it [default].\n";
    if (server.source.find(" SRV") != std::string::npos && !ends_with(lower(server.host), "." + mail.asciiDomain))
        text += "# " + server.host + " is outside " + mail.asciiDomain +
                " and DNS answers are not authenticated:\n# check that it is your provider's server (RFC 6186 section 6).\n";
    text += "[" + account + "]\nhost = " + server.host + "\nport = " + server.port +
            "\ntls = " + (server.implicitTls ? "implicit" : "starttls") + "\n";
    if (server.login)
        text += "user = " + (server.user.empty() ? mail.address : server.user) + "\n";
    return text + "from = " + mail.address + "\n" + secret_lines(server, preset, account);
}

// A domain that publishes nothing for mail clients: the providers' own domains, then a domain whose
// lowest-preference MX is a provider's, which is then hosted there.
bool from_provider(const MailAddress& mail, long timeout, Discovery& d)
{
    if (const Provider* p = provider_of_domain(mail.asciiDomain)) {
        d.server = p->server;
        return d.found = true;
    }
    const SrvAnswer mx = lookup_mx(mail.asciiDomain, timeout);
    const std::string exchange = mx.records.empty() ? "" : lower(mx.records.front().target);
    for (const Provider& p : providers())
        for (const std::string& suffix : p.exchanges)
            if (ends_with(exchange, suffix)) {
                d.server = p.hosted;
                std::string provider = p.preset;
                provider[0] = static_cast<char>(provider[0] - 'a' + 'A');
                d.server.source = "its MX record, " + exchange + ", which is " + provider + "'s";
                return d.found = true;
            }
    d.temporary = d.temporary || mx.temporary;
    d.tried.push_back(mail.asciiDomain + " MX: " +
                      (mx.kind == SrvAnswer::Kind::Failed ? mx.error
                       : exchange.empty()                 ? std::string("none")
                                                          : exchange + ", no provider known here"));
    return false;
}

} // namespace

Trouble run_configure(const Settings& s)
{
    MailAddress mail;
    std::string error;
    if (!read_address(s.configure, mail, error)) {
        std::fprintf(stderr, "qelmail: %s\n", error.c_str());
        return Trouble::BadData;
    }
    Discovery d = discover_submission(mail, s.cacert, s.timeout);
    if (!d.found && !d.refused)
        from_provider(mail, s.timeout, d);
    if (!d.found) {
        std::string tried;
        for (const std::string& t : d.tried)
            tried += (tried.empty() ? "" : "; ") + t;
        std::fprintf(stderr, "qelmail: %s\n",
                     (d.refused ? mail.asciiDomain + " offers no mail submission: its _submissions._tcp and "
                                                     "_submission._tcp SRV records name \".\""
                                : "no submission server found for " + mail.asciiDomain + " (" + tried + ")")
                         .c_str());
        return d.temporary ? Trouble::Temporary : Trouble::Unavailable;
    }
    const std::string section = section_of(mail, d.server);
    if (std::fputs(section.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "qelmail: cannot write the section to standard output\n");
        return Trouble::Internal;
    }
    return Trouble::None;
}

} // namespace qelmail
