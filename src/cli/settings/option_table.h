// The one table of qelmail's settings: each row names its option, environment variable and
// accounts-file key, its --help text, and how its value lands in `Settings`. A new setting is one
// row here plus its use.
#ifndef QELMAIL_OPTION_TABLE_H
#define QELMAIL_OPTION_TABLE_H

#include "settings/settings.h"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace qelmail {

enum class Merge {
    Last,      // the highest layer that has it; within it, the last value
    All,       // every value of the highest layer that has any, in order (repeatable)
    Secret,    // one source of the login's secret: the highest layer naming any secret row wins
    Early,     // read from the options alone, before the accounts file is opened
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
};

extern const OptionRow kOptionRows[];
extern const std::size_t kOptionRowCount;

// The values one source gives, by row key, in the order given.
struct Layer {
    enum class Source { Options, Environment, AccountsFile };
    Source source;
    std::string origin; // for lines that name it: the accounts file's path
    std::map<std::string, std::vector<std::string>> values;
    bool has(const char* key) const { return values.count(key) != 0; }
};

// The row of a key, or nullptr.
const OptionRow* find_row(const std::string& key);

} // namespace qelmail

#endif
