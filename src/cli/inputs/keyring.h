// Passwords in the Secret Service (the desktop keyring: GNOME Keyring, KeePassXC and the like),
// through libsecret, which is loaded only when a keyring is used: a run that never asks one does
// not map libsecret, GLib and GIO.
//
// An account's password is the item whose attributes are host = the server, user = the login and
// protocol = smtp, as `secret-tool store --label=... host H user U protocol smtp` stores it; when
// there is none, an item with host and user that matches (as `secret-tool store ... host H user U`
// stores it) is taken. The schema's name is not matched, so items that secret-tool or other
// programs stored are found.
#ifndef QELMAIL_KEYRING_H
#define QELMAIL_KEYRING_H

#include <string>

namespace qelmail {

enum class KeyringLookup { Found, Missing, Failed };

// The password of `user` at `host`; Failed with `error` (one line) when libsecret or the Secret
// Service cannot be reached or answers with an error.
KeyringLookup keyring_password(const std::string& host, const std::string& user, std::string& secret,
                               std::string& error);

// Stores (or replaces) the password of `user` at `host` with protocol smtp in the default
// collection; false with `error` when that fails.
bool store_keyring_password(const std::string& host, const std::string& user, const std::string& secret,
                            std::string& error);

} // namespace qelmail

#endif
