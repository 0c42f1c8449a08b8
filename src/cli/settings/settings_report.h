// What --print-settings (sendmail mode's -P) prints: every row of the option table, the value it
// resolved to and where that value came from; a secret's value is never shown.
#ifndef QELMAIL_SETTINGS_REPORT_H
#define QELMAIL_SETTINGS_REPORT_H

#include "settings/option_table.h"

#include <string>

namespace qelmail {

// One line per value, in the table's order: "key = value  (origin)", the origin being "option
// --key", "environment NAME", "FILE:LINE" or "default"; "key  (not set)" for a row no layer gives
// and that has no default. `layers`: options, environment, the accounts files; `chosen`: the
// section sendmail mode chose by the sender, when it did.
std::string settings_report(const Layer* const (&layers)[3], const std::string* chosen = nullptr);

// Writes the report to standard output; false when it cannot be written.
bool write_settings_report(const std::string& report);

} // namespace qelmail

#endif
