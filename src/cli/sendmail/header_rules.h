// What sendmail mode does to the header of a message that comes whole: which of From, Date and
// Message-ID it adds (only where missing, always in place of the message's own, or never), whether
// it takes the Bcc fields out, and whether it hides every recipient behind
// "To: undisclosed-recipients:;" (RFC 5322 section 3.6.3's group of none).
#ifndef QELMAIL_HEADER_RULES_H
#define QELMAIL_HEADER_RULES_H

#include <string>

namespace qelmail {

enum class HeaderChoice {
    Auto, // added when the message has none
    On,   // always ours: the message's own fields of that name are taken out
    Off,  // never added
};

struct HeaderRules {
    HeaderChoice from = HeaderChoice::Auto;
    HeaderChoice date = HeaderChoice::Auto;
    HeaderChoice messageId = HeaderChoice::Auto;
    bool removeBcc = true;
    bool undisclosed = false;
};

// "auto", "on" or "off".
bool header_choice_of(const std::string& text, HeaderChoice& choice);
// "on" or "off".
bool on_off_of(const std::string& text, bool& on);

// Whether a field of this name leaves the message under `rules` (Bcc and Resent-Bcc, To and Cc
// with undisclosed recipients, the fields the rules write themselves).
bool dropped_by_rules(const std::string& fieldName, const HeaderRules& rules);

// Whether the rules add a field `name` ("From", "Date", "Message-ID") to a message that has one
// (`present`) or not.
bool added_by_rules(HeaderChoice choice, bool present);

// The field that stands for the hidden recipients.
extern const char* const kUndisclosedRecipients;

} // namespace qelmail

#endif
