// The header rules of sendmail mode (see header_rules.h).
#include "sendmail/header_rules.h"

#include <strings.h>

namespace qelmail {

const char* const kUndisclosedRecipients = "To: undisclosed-recipients:;\r\n";

bool header_choice_of(const std::string& text, HeaderChoice& choice)
{
    if (text == "auto")
        choice = HeaderChoice::Auto;
    else if (text == "on")
        choice = HeaderChoice::On;
    else if (text == "off")
        choice = HeaderChoice::Off;
    else
        return false;
    return true;
}

bool on_off_of(const std::string& text, bool& on)
{
    if (text != "on" && text != "off")
        return false;
    on = text == "on";
    return true;
}

bool dropped_by_rules(const std::string& name, const HeaderRules& rules)
{
    const auto is = [&](const char* other) { return strcasecmp(name.c_str(), other) == 0; };
    if (is("Bcc") || is("Resent-Bcc"))
        return rules.removeBcc || rules.undisclosed;
    if (is("To") || is("Cc"))
        return rules.undisclosed;
    return (is("From") && rules.from == HeaderChoice::On) || (is("Date") && rules.date == HeaderChoice::On) ||
           (is("Message-ID") && rules.messageId == HeaderChoice::On);
}

bool added_by_rules(HeaderChoice choice, bool present)
{
    return choice == HeaderChoice::On || (choice == HeaderChoice::Auto && !present);
}

} // namespace qelmail
