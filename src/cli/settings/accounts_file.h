// The accounts file: "[name]" sections of "key = value" lines, the keys being those rows of the
// option table that are marked for the file.
#ifndef QELMAIL_ACCOUNTS_FILE_H
#define QELMAIL_ACCOUNTS_FILE_H

#include "delivery/trouble.h"
#include "settings/option_table.h"

#include <string>
#include <utility>
#include <vector>

namespace qelmail {

// The system-wide accounts file, read when the user has none of their own.
extern const char* const kSystemAccountsFile;

// A section's name and its from value, as written.
using AccountSender = std::pair<std::string, std::string>;

// Reads section `account` ("default" when empty) of `path` (when empty: the user's own file, else
// the system-wide one) into `layer`; `layer.origin` names the file read. A missing default file
// with no account named is no error. With `senders`, every section's from is listed there too.
Problem load_accounts_file(const std::string& path, const std::string& account, Layer& layer,
                           std::vector<AccountSender>* senders = nullptr);

} // namespace qelmail

#endif
