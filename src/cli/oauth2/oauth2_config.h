// The OAuth2 settings of an account made whole: the microsoft and google presets fill the
// endpoints and the scope, and what a refresh or an authorisation needs is checked once.
#ifndef QELMAIL_OAUTH2_CONFIG_H
#define QELMAIL_OAUTH2_CONFIG_H

#include "settings/settings.h"

#include <string>

namespace qelmail {

// Fills s.oauth2 from its preset and checks it, when the account refreshes tokens
// (oauth2-refresh-token-file) or --authorize is given; otherwise changes nothing. False with one
// line in `error` (a usage error) when an endpoint or the client id is missing or not https.
bool complete_oauth2_settings(Settings& s, std::string& error);

// Whether the account's secret is a refresh token qelmail trades for access tokens itself.
bool uses_oauth2_refresh(const Settings& s);

// The name a user gives --account for this account, for lines that tell them what to run.
std::string account_argument(const Settings& s);

} // namespace qelmail

#endif
