// What a server offers, read off an open connection for a description: the greeting, the EHLO
// keywords, the TLS version and cipher, and the certificate chain with its fingerprints and the
// pin of the server's public key (RFC 7469's pin-sha256 form, as libcurl takes it).
#ifndef QELMAIL_SERVER_INFO_H
#define QELMAIL_SERVER_INFO_H

#include "smtp/smtp_transport.h"

#include <string>

namespace qelmail {

// Makes `job` a description: no login, the certificate chain kept, and `report` filled from the
// open connection before QUIT.
void prepare_description(SmtpJob& job, std::string& report);

} // namespace qelmail

#endif
