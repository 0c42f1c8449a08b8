// The accounts files: "[name]" sections of "key = value" lines, the keys being those rows of the
// option table that are marked for the file (and "inherit"), read from the system-wide file and the
// user's, each checked as a trusted file.
#ifndef QELMAIL_ACCOUNTS_FILE_H
#define QELMAIL_ACCOUNTS_FILE_H

#include "delivery/trouble.h"
#include "settings/option_table.h"

#include <string>
#include <utility>
#include <vector>

namespace qelmail {

// The system-wide accounts file, read under the user's own.
extern const char* const kSystemAccountsFile;

// A section's name and its from value, as written.
using AccountSender = std::pair<std::string, std::string>;

// Reads section `account` ("default" when empty) into `layer`, built as account_sections.h says,
// from `path` alone, or when it is empty from the system-wide file with the user's own over it;
// `layer.origin` names the user's file (or the one named). A missing default file with no account
// named is no error. With `senders`, every section's from is listed there too.
Problem load_accounts_file(const std::string& path, const std::string& account, Layer& layer,
                           std::vector<AccountSender>* senders = nullptr);

} // namespace qelmail

#endif
