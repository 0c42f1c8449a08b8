// qelmail --store-password: asks on the terminal for the account's password (twice, so that a
// typing slip is not stored) and puts it in the keyring, where --keyring and `keyring = yes`
// find it (keyring.h).
#ifndef QELMAIL_STORE_PASSWORD_H
#define QELMAIL_STORE_PASSWORD_H

#include "settings/settings.h"

namespace qelmail {

// The trouble met (None: stored); a failure is one "qelmail: ..." line on standard error.
Trouble run_store_password(const Settings& s);

} // namespace qelmail

#endif
