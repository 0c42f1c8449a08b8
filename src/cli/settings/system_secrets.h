// The system-wide accounts file's secrets stay its own: a password, token or key that
// /etc/qelmail/config gives goes only to the server, with the login and the mechanism, that the
// same file chose. Also which values are secrets in themselves, never to be shown.
#ifndef QELMAIL_SYSTEM_SECRETS_H
#define QELMAIL_SYSTEM_SECRETS_H

#include "settings/option_table.h"

#include <cstddef>
#include <string>

namespace qelmail {

// The rows that name a secret (its source, or the secret itself), and the rows that choose where a
// secret goes: the server and the way to it, the login, the mechanism, the OAuth2 provider, and
// the rule for whom the account sends as (allow-from-override).
extern const char* const kSecretRows[];
extern const std::size_t kSecretRowCount;
extern const char* const kRouteRows[];
extern const std::size_t kRouteRowCount;

// The layer that gives the login's secret: the highest that names any source of it, or nullptr.
const Layer* login_secret_layer(const Layer* const (&layers)[3]);

// True when `value` of `row` is a secret itself (a password, a token, a proxy URL with
// credentials): it is shown as <secret>.
bool is_secret_value(const OptionRow& row, const std::string& value);

// After the merge of `layers` (options, environment, the accounts files): false with `error` (one
// line) when a secret the system-wide file gives would be used while a route row comes from any
// other source (an option, the environment, the user's file). Refused rather than dropped: the
// account then fails at once with a line that says why, instead of asking for or finding some
// other password for a server the administrator never named.
bool check_system_secrets(const Layer* const (&layers)[3], std::string& error);

} // namespace qelmail

#endif
