// Who and where the caller is, for a sender address built from a template: "%U" (the user name of
// the real user id, from the password database), "%H" (the host's name), "%C" (its canonical
// name) and "%M" (the machine's mail name, /etc/mailname) in `from`, and a local name completed
// with the mail domain.
#ifndef QELMAIL_LOCAL_IDENTITY_H
#define QELMAIL_LOCAL_IDENTITY_H

#include <string>

namespace qelmail {

// Where %M comes from.
extern const char* const kMailNameFile;

// `from` with every "%U", "%H", "%C" and "%M" replaced; other text, other "%" included, stays as written. False
// with `error` when the user or the host has no name to put in.
bool expand_sender_template(const std::string& from, std::string& expanded, std::string& error);

// A sender that is a local name ("www-data", as PHP gives with -f) with "@" and `mailDomain`
// appended when one is set; anything else unchanged.
std::string complete_sender(const std::string& sender, const std::string& mailDomain);

} // namespace qelmail

#endif
