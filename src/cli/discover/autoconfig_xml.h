// The outgoing servers of a mail client configuration ("autoconfig", config-v1.1.xml: a
// clientConfig with an emailProvider whose outgoingServer elements of type smtp name a hostname, a
// port, a socketType, one or more authentication methods and a username), read with expat.
#ifndef QELMAIL_AUTOCONFIG_XML_H
#define QELMAIL_AUTOCONFIG_XML_H

#include <string>
#include <vector>

namespace qelmail {

struct AutoconfigServer {
    std::string hostname;
    std::string port;
    std::string socketType; // SSL, STARTTLS or plain
    std::vector<std::string> authentication; // password-cleartext, OAuth2, none, ...
    std::string username; // may hold %EMAILADDRESS%, %EMAILLOCALPART%, %EMAILDOMAIN%
};

// The smtp servers of `xml`, in the document's order. False with one line in `error` when it is
// not well-formed XML, declares a document type (nothing here needs entities), is no clientConfig
// or names more servers or longer values than any configuration has.
bool parse_autoconfig(const std::string& xml, std::vector<AutoconfigServer>& servers, std::string& error);

} // namespace qelmail

#endif
