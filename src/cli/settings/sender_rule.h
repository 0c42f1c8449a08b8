// Whom an account's mail may be from: allow-from-override fixes the envelope sender and the From
// address to the account's own from (refusing a mail from anyone else, or rewriting it), so that
// users who may send through a shared system account cannot send as somebody else with it.
#ifndef QELMAIL_SENDER_RULE_H
#define QELMAIL_SENDER_RULE_H

#include "delivery/trouble.h"

#include <string>

namespace qelmail {

struct Layer;
struct Settings;

// allow-from-override = yes, no or rewrite.
enum class FromOverride { Allowed, Refused, Rewritten };

struct SenderRule {
    FromOverride mode = FromOverride::Allowed;
    std::string from;    // with a mode other than Allowed: the account's from, expanded, as a mailbox
    std::string address; // its addr-spec
    std::string origin;  // "allow-from-override = no in FILE [SECTION]", for lines
    bool Fixed() const { return mode != FromOverride::Allowed; }
};

// After the merge: with a fixed sender, the account's own from (the accounts file's, %U, %H, %C and
// %M expanded) becomes the rule's, and a from given by an option, -f or the environment that names
// another address is refused (65) or replaced by it; so are Sender and Resent- originator lines
// given with --header. A rule without a from of its own in the file is refused (64).
Problem settle_sender_rule(Settings& s, const Layer& options, const Layer& environment, const Layer& file);

// The envelope sender `sender` (an addr-spec; empty: the null reverse-path, always allowed) under
// the rule: unchanged when allowed, the account's own address when rewritten; refused (65) otherwise,
// the line naming `given` (how the sender was given: "-f", "MAIL FROM", "the message's From").
Problem ruled_sender(const SenderRule& rule, std::string& sender, const std::string& given);

// True when the header field `name` names an originator (RFC 5322 section 3.6.2, 3.6.6): From,
// Sender, Resent-From, Resent-Sender.
bool is_originator_field(const std::string& name);

} // namespace qelmail

#endif
