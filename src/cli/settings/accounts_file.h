// The accounts file: "[name]" sections of "key = value" lines, the keys being those rows of the
// option table that are marked for the file.
#ifndef QELMAIL_ACCOUNTS_FILE_H
#define QELMAIL_ACCOUNTS_FILE_H

#include "settings/option_table.h"

#include <string>

namespace qelmail {

// Reads section `account` ("default" when empty) of `path` (the default location when empty) into
// `layer`. A missing default file with no account named is no error. On failure: false, `error`
// (one line) and `status`.
bool load_accounts_file(const std::string& path, const std::string& account, Layer& layer, std::string& error,
                        int& status);

} // namespace qelmail

#endif
