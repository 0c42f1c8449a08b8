// The one table of qelmail's settings: each row names its option, environment variable and
// accounts-file key, its --help text, what it is used for, its default, and how its value lands in
// `Settings`. A new setting is one row here plus its use. --help is made from the table, and a test
// holds the manual page's option, environment and accounts-file-key lists (and the defaults it
// names) to it.
#ifndef QELMAIL_OPTION_TABLE_H
#define QELMAIL_OPTION_TABLE_H

#include "settings/settings.h"

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qelmail {

enum class Merge {
    Last,      // the highest layer that has it; within it, the last value
    All,       // every value of the highest layer that has any, in order (repeatable)
    Secret,    // one source of the login's secret: the highest layer naming any secret row wins
    Early,     // read from the options alone, before the accounts file is opened
};

// What an option is for, which decides the modes that refuse it.
enum class Use {
    Any,     // a setting of every run
    Compose, // describes the mail composed from options: no use with --flush-queue or --list-queue
             // (the mail is already queued), no meaning in sendmail mode (the message comes whole)
    NewMail, // how a new mail is sent (--from, --retry): no use with --flush-queue or --list-queue
    Instead, // something to do instead of sending (--dry-run, --check): no place in sendmail mode
    Standing, // how a message that comes whole is edited (sendmail mode, -bs): refused as an option of
              // a mail composed from options, whose header is qelmail's own
};

struct OptionRow {
    const char* key;     // the row's name; also the long option when `option` is true
    bool option;         // --key exists
    const char* metavar; // the value's name in --help; nullptr: a flag (its value is "1")
    const char* env;     // environment variable, or nullptr
    bool inFile;         // `key` is also an accounts-file key
    Merge merge;
    const char* section; // --help heading printed before this row, or nullptr
    const char* help;    // --help text, '\n' between lines; nullptr: not listed
    // Puts one value into the settings; false with `error` when the value is not acceptable.
    bool (*apply)(Settings& s, const std::string& value, std::string& error);
    Use use = Use::Any;
    // The value when no layer gives one, applied like any other (nullptr: none, or the field's own
    // empty state); "{default}" in `help` stands for it.
    const char* fallback = nullptr;
};

extern const OptionRow kOptionRows[];
extern const std::size_t kOptionRowCount;

// The values one source gives, by row key, in the order given.
struct Layer {
    enum class Source { Options, Environment, AccountsFile };
    Source source;
    std::string origin; // for lines that name it: the accounts file's path
    std::map<std::string, std::vector<std::string>> values;
    std::map<std::string, std::string> where = {}; // the accounts files': each key's "path:line"
    std::set<std::string> fromSystem = {};         // keys the system-wide accounts file gave
    bool has(const char* key) const { return values.count(key) != 0; }
};

// How a row of a layer is spelled to the user, for lines that name it: --host, QELMAIL_HOST, or
// "host" in FILE:LINE.
std::string spelled(const Layer& layer, const OptionRow& row);

// The row of a key, or nullptr.
const OptionRow* find_row(const std::string& key);

// The row's --help text, "{default}" replaced by its default.
std::string help_text(const OptionRow& row);

} // namespace qelmail

#endif
