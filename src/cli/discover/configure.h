// qelmail --configure ADDRESS: finds the submission server of the address's domain (discovery.h)
// and prints an accounts-file section for it, with the OAuth2 preset for Google and Microsoft.
#ifndef QELMAIL_CONFIGURE_H
#define QELMAIL_CONFIGURE_H

#include "delivery/trouble.h"
#include "settings/settings.h"

namespace qelmail {

// Prints the section on standard output; nothing found, or an address that is none, is one line
// on standard error and the trouble returned.
Trouble run_configure(const Settings& s);

} // namespace qelmail

#endif
