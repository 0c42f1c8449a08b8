// Choosing the account by the sender, for mail programs with several identities: without
// --account, the accounts file's section whose from is the envelope sender (or a pattern with "*"
// that matches it) sends the mail.
#ifndef QELMAIL_ACCOUNT_CHOICE_H
#define QELMAIL_ACCOUNT_CHOICE_H

#include "settings/accounts_file.h"

#include <string>
#include <vector>

namespace qelmail {

// The addr-spec a from value names (%U and %H expanded), or empty when it cannot be read.
std::string from_address(const std::string& from);

// True when `from` is a pattern ("*@example.org"): it holds a "*".
bool is_sender_pattern(const std::string& from);

// True when the addr-spec `address` matches `pattern`, where "*" stands for any run of characters
// and letters match without regard to case.
bool sender_pattern_matches(const std::string& pattern, const std::string& address);

// The section for the addr-spec `sender`: the first whose from (with %U and %H expanded) is that
// address, else the first whose from is a pattern that matches it; empty when none does.
std::string account_for_sender(const std::vector<AccountSender>& sections, const std::string& sender);


} // namespace qelmail

#endif
