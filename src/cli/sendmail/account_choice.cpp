// Matches an envelope sender against the from of each section of the accounts file.
#include "sendmail/account_choice.h"

#include "sendmail/local_identity.h"
#include "sendmail/sendmail.h"
#include "text/ascii.h"

namespace qelmail {

namespace {

char folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

std::string from_address(const std::string& from)
{
    std::string expanded, error;
    std::vector<std::string> addresses;
    if (!expand_sender_template(from, expanded, error) || !envelope_addresses(expanded, "sender", addresses, error) ||
        addresses.size() != 1)
        return "";
    return addresses.front();
}

bool is_sender_pattern(const std::string& from) { return from.find('*') != std::string::npos; }

// The usual wildcard walk: on a mismatch, the last "*" takes one more character. Linear in the
// product of the lengths at worst, whatever the number of stars.
bool sender_pattern_matches(const std::string& pattern, const std::string& address)
{
    std::size_t p = 0, a = 0, star = std::string::npos, resume = 0;
    while (a < address.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = a;
        } else if (p < pattern.size() && folded(pattern[p]) == folded(address[a])) {
            ++p;
            ++a;
        } else if (star != std::string::npos) {
            p = star + 1;
            a = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::string account_for_sender(const std::vector<AccountSender>& sections, const std::string& sender)
{
    if (sender.empty())
        return "";
    for (const AccountSender& section : sections)
        if (!is_sender_pattern(section.second) && same_ignoring_case(from_address(section.second), sender))
            return section.first;
    for (const AccountSender& section : sections)
        if (is_sender_pattern(section.second) && sender_pattern_matches(from_address(section.second), sender))
            return section.first;
    return "";
}

} // namespace qelmail
