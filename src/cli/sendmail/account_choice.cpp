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

std::string message_from_address(const std::string& message)
{
    std::size_t at = mbox_from_line_length(message);
    std::string value;
    bool inFrom = false;
    while (at < message.size()) {
        std::size_t end = message.find('\n', at);
        end = end == std::string::npos ? message.size() : end;
        std::string line = message.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            break; // the end of the header section
        if (line[0] == ' ' || line[0] == '\t') {
            if (inFrom)
                value += line;
            continue;
        }
        if (inFrom)
            break;
        inFrom = starts_with_nocase(line, "From:");
        if (inFrom)
            value = line.substr(5);
    }
    std::vector<std::string> addresses;
    std::string error;
    if (value.empty() || !envelope_addresses(value, "sender", addresses, error) || addresses.empty())
        return "";
    return addresses.front();
}

} // namespace qelmail
