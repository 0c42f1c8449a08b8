// The account's rule for its senders (allow-from-override): settled once with the settings, then
// asked for each envelope sender a mail is given.
#include "settings/sender_rule.h"

#include "text/ascii.h"
#include "text/mail_text.h"
#include "sendmail/account_choice.h"
#include "sendmail/local_identity.h"
#include "settings/option_table.h"
#include "settings/settings.h"

#include <strings.h>

#include <algorithm>

namespace qelmail {

namespace {

const char* mode_word(FromOverride mode) { return mode == FromOverride::Refused ? "no" : "rewrite"; }

// Sender and Resent- lines given with --header claim an author as From does.
Problem ruled_header_lines(Settings& s)
{
    for (auto it = s.headers.begin(); it != s.headers.end();) {
        std::string address = from_address(it->second);
        if (!is_originator_field(it->first) || same_ignoring_case(address, s.senderRule.address)) {
            ++it;
        } else if (s.senderRule.mode == FromOverride::Rewritten) {
            it = s.headers.erase(it);
        } else {
            return Problem(Trouble::BadData, "the account sends only as " + s.senderRule.address + " (" +
                                                 s.senderRule.origin + "): not a " + it->first + " line " +
                                                 quote_for_error(it->second));
        }
    }
    return Problem();
}

} // namespace

bool is_originator_field(const std::string& name)
{
    for (const char* field : {"From", "Sender", "Resent-From", "Resent-Sender"})
        if (strcasecmp(name.c_str(), field) == 0)
            return true;
    return false;
}

Problem settle_sender_rule(Settings& s, const Layer& options, const Layer& environment, const Layer& file)
{
    SenderRule& rule = s.senderRule;
    if (!rule.Fixed())
        return Problem();
    const auto line = file.where.find("allow-from-override");
    rule.origin = std::string("allow-from-override = ") + mode_word(rule.mode) + " in " +
                  (line != file.where.end() ? line->second : file.origin) + " [" +
                  (s.account.empty() ? "default" : s.account) + "]";
    if (!file.has("from"))
        return Problem(Trouble::Usage, rule.origin + " needs the account's own \"from\" there");
    // The system-wide file's rule is kept with the system-wide file's sender: a user's file merged
    // over it gives no other.
    if (file.fromSystem.count("allow-from-override") && !file.fromSystem.count("from"))
        return Problem(Trouble::Usage, spelled(file, *find_row("from")) + " would change the sender that " +
                                           rule.origin + " fixes; the system account sends only as its own");
    std::string expanded, error;
    if (!expand_sender_template(file.values.at("from").back(), expanded, error))
        return Problem(Trouble::Usage, error);
    rule.from = complete_sender(expanded, s.mailDomain);
    rule.address = is_sender_pattern(rule.from) ? "" : from_address(rule.from);
    if (rule.address.empty())
        return Problem(Trouble::Usage, rule.origin + " needs a \"from\" that is one address, not " +
                                           quote_for_error(rule.from));
    const Layer* given = options.has("from") ? &options : environment.has("from") ? &environment : nullptr;
    if (given) {
        std::string sender = from_address(given->values.at("from").back());
        if (sender.empty())
            sender = trim(given->values.at("from").back());
        const Problem p = ruled_sender(rule, sender, given == &options ? "--from (or -f)" : "QELMAIL_FROM");
        if (!p.ok())
            return p;
    }
    s.from = rule.from;
    return ruled_header_lines(s);
}

Problem ruled_sender(const SenderRule& rule, std::string& sender, const std::string& given)
{
    if (!rule.Fixed() || sender.empty() || sender == "<>" || same_ignoring_case(sender, rule.address))
        return Problem();
    if (rule.mode == FromOverride::Rewritten) {
        sender = rule.address;
        return Problem();
    }
    return Problem(Trouble::BadData, "the account sends only as " + rule.address + " (" + rule.origin + "): " +
                                         given + " " + quote_for_error(sender) + " is refused");
}

} // namespace qelmail
