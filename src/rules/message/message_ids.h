// Message-IDs given by a user for threading (RFC 5322 section 3.6.4): In-Reply-To, References and
// a chosen Message-ID.
#ifndef QELMAIL_MESSAGE_IDS_H
#define QELMAIL_MESSAGE_IDS_H

#include <string>
#include <vector>

namespace qelmail {

// One msg-id as the header writes it, "<left@right>": the text with surrounding whitespace removed,
// angle brackets added when it has none. Empty when it is not a msg-id.
std::string normalized_message_id(const std::string& text);

// A list of msg-ids separated by whitespace (as References holds them), each normalised as above.
// False with `error` naming the first one that is no msg-id, or saying the list is empty.
bool parse_message_id_list(const std::string& text, std::vector<std::string>& ids, std::string& error);

} // namespace qelmail

#endif
