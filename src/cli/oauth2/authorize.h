// qelmail --authorize: obtains an account's first refresh token and stores it in its
// oauth2-refresh-token-file, with the device authorization grant (RFC 8628) where the account has
// a device endpoint, else with the authorization-code grant, PKCE S256 (RFC 7636) and a loopback
// redirect (RFC 8252). What a person needs goes to standard output at once; nothing is read from
// standard input.
#ifndef QELMAIL_AUTHORIZE_H
#define QELMAIL_AUTHORIZE_H

#include "settings/settings.h"

namespace qelmail {

// The trouble met (None: authorized); failures are one "qelmail: ..." line on standard error.
Trouble run_authorize(const Settings& s);

} // namespace qelmail

#endif
