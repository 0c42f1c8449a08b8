// Account discovery's two sources in turn. DNS: RFC 6186 section 3 with RFC 8314 section 5.1
// (a usable _submissions record wins over any _submission one; a lone "." target means the
// service is not offered). HTTPS: the autoconfig file, at most kMaxConfiguration bytes, parsed by
// autoconfig_xml; an outgoing server without TLS is never offered.
#include "discover/discovery.h"

#include "discover/autoconfig_xml.h"
#include "discover/srv_lookup.h"
#include "oauth2/https_post.h"

#include "text/mail_text.h"

#include "qelmail/QelSmtpMail.h"

#include <cstring>
#include <random>

namespace qelmail {

namespace {

// A configuration file is a few kilobytes; anything much larger is not one.
constexpr std::size_t kMaxConfiguration = 64 * 1024;

unsigned draw_weight(unsigned upTo)
{
    static std::random_device device;
    return std::uniform_int_distribution<unsigned>(0, upTo)(device);
}

// The first usable target of one SRV service, in RFC 2782's order.
bool from_srv(const std::string& service, const MailAddress& mail, long timeout, Discovery& d, bool& saysNo)
{
    const std::string name = service + "._tcp." + mail.asciiDomain;
    const SrvAnswer answer = lookup_srv(name, timeout);
    saysNo = answer.kind == SrvAnswer::Kind::Records && says_no_service(answer.records);
    if (answer.kind == SrvAnswer::Kind::Failed) {
        d.temporary = d.temporary || answer.temporary;
        d.tried.push_back(name + " SRV: " + answer.error);
        return false;
    }
    if (answer.kind == SrvAnswer::Kind::None || saysNo) {
        d.tried.push_back(name + (saysNo ? " SRV: \".\" (no such service)" : " SRV: none"));
        return false;
    }
    for (const SrvRecord& r : order_srv(answer.records, draw_weight)) {
        if (r.port == 0 || !is_dns_host_name(r.target))
            continue;
        d.server = {r.target, std::to_string(r.port), service == "_submissions", true, "", false, name + " SRV"};
        return d.found = true;
    }
    d.tried.push_back(name + " SRV: no usable target");
    return false;
}

// %EMAILADDRESS%, %EMAILLOCALPART% and %EMAILDOMAIN% of a configuration's values.
std::string substituted(std::string value, const MailAddress& mail)
{
    const std::pair<const char*, const std::string*> marks[] = {
        {"%EMAILADDRESS%", &mail.address}, {"%EMAILLOCALPART%", &mail.localPart}, {"%EMAILDOMAIN%", &mail.domain}};
    for (const auto& [mark, by] : marks)
        for (std::size_t at = 0; (at = value.find(mark, at)) != std::string::npos; at += by->size())
            value.replace(at, std::strlen(mark), *by);
    return value;
}

bool has_control_bytes(const std::string& text)
{
    for (const unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

bool says(const AutoconfigServer& s, const char* method)
{
    for (const std::string& m : s.authentication)
        if (m == method)
            return true;
    return false;
}

// The message submission port (RFC 6409), where a STARTTLS server of a configuration names none.
constexpr char kSubmissionPort[] = "587";

// The best outgoing server of a configuration: implicit TLS before STARTTLS, else the document's
// order; one without TLS, with an unusable name, port or login, is passed over.
bool choose_server(const std::vector<AutoconfigServer>& servers, const MailAddress& mail, SubmissionServer& chosen)
{
    bool any = false;
    for (const AutoconfigServer& s : servers) {
        const bool ssl = s.socketType == "SSL", starttls = s.socketType == "STARTTLS";
        const std::string host = substituted(s.hostname, mail);
        const std::string port = s.port.empty() ? (ssl ? kImplicitTlsPort : kSubmissionPort) : s.port;
        const std::string user = substituted(s.username, mail);
        if ((!ssl && !starttls) || !is_dns_host_name(host) || !is_port_number(port) || has_control_bytes(user) ||
            (any && (chosen.implicitTls || !ssl)))
            continue;
        const bool login = !says(s, "none") && !says(s, "client-IP-address");
        chosen = {host, port, ssl, login, login ? user : "", says(s, "OAuth2"), ""};
        any = true;
    }
    return any;
}

std::string reason_of(const HttpsReply& reply)
{
    if (reply.tooLarge)
        return "larger than " + std::to_string(kMaxConfiguration / 1024) + " KiB, refused";
    if (!reply.reached)
        return (reply.tlsFailed ? "certificate or TLS not accepted: " : "") + escape_server_text(reply.error);
    return "HTTP status " + std::to_string(reply.status);
}

bool from_autoconfig(const std::string& url, const MailAddress& mail, const std::string& caFile, long timeout,
                     Discovery& d)
{
    const HttpsReply reply = https_get(url, caFile, timeout, kMaxConfiguration);
    d.temporary = d.temporary || reply.timedOut;
    if (!reply.reached || reply.tooLarge || reply.status != 200) {
        d.tried.push_back(url + ": " + reason_of(reply));
        return false;
    }
    std::vector<AutoconfigServer> servers;
    std::string error;
    if (!parse_autoconfig(reply.body, servers, error)) {
        d.tried.push_back(url + ": " + escape_server_text(error));
        return false;
    }
    if (!choose_server(servers, mail, d.server)) {
        d.tried.push_back(url + ": no outgoing server with TLS");
        return false;
    }
    d.server.source = url;
    return d.found = true;
}

} // namespace

bool is_dns_host_name(const std::string& name)
{
    if (name.empty() || name.size() > 253 || name.find('.') == std::string::npos)
        return false;
    std::size_t label = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        const char c = i < name.size() ? name[i] : '.';
        if (c == '.') {
            if (label == 0 || label > 63 || name[i - 1] == '-' || name[i - label] == '-')
                return false;
            label = 0;
        } else if (is_ascii_alnum(static_cast<unsigned char>(c)) || c == '-') {
            ++label;
        } else {
            return false;
        }
    }
    return true;
}

Discovery discover_submission(const MailAddress& mail, const std::string& caFile, long timeout)
{
    Discovery d;
    bool implicitSaysNo = false, starttlsSaysNo = false;
    if (from_srv("_submissions", mail, timeout, d, implicitSaysNo) ||
        from_srv("_submission", mail, timeout, d, starttlsSaysNo))
        return d;
    if (implicitSaysNo && starttlsSaysNo) {
        d.refused = true; // the domain said so: no configuration file is asked for
        return d;
    }
    const std::string query = form_encode({{"emailaddress", mail.address}});
    for (const std::string& url : {"https://autoconfig." + mail.asciiDomain + "/mail/config-v1.1.xml?" + query,
                                   "https://" + mail.asciiDomain + "/.well-known/autoconfig/mail/config-v1.1.xml"})
        if (from_autoconfig(url, mail, caFile, timeout, d))
            return d;
    return d;
}

} // namespace qelmail
