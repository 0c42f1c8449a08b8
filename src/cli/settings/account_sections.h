// Sections of the accounts files, as read, and the one way a section is built from them: each
// file's [defaults] first, then the sections it inherits from (the furthest first), then its own
// keys; the system-wide file's keys under the user's, so that the user's keys win.
#ifndef QELMAIL_ACCOUNT_SECTIONS_H
#define QELMAIL_ACCOUNT_SECTIONS_H

#include "settings/option_table.h"

#include <map>
#include <string>
#include <vector>

namespace qelmail {

// The section whose keys every other section starts from; it is no account itself.
extern const char* const kDefaultsSection;
// The key that builds a section on another ("inherit = NAME"); not a setting.
extern const char* const kInheritKey;
// How many sections one chain of inherit keys may pass through.
constexpr std::size_t kMaxInheritDepth = 16;

struct FileEntry {
    std::string key;
    std::string value;
    int line = 0;
};

// One accounts file as read: each section's lines in the file's order.
struct AccountsText {
    std::string path;
    bool system = false; // the system-wide file: the keys it gives are marked so in the layer
    std::map<std::string, std::vector<FileEntry>> sections;
    std::vector<std::string> order; // section names as first met
};

// True when a file of `files` has section `name`.
bool has_section(const std::vector<AccountsText>& files, const std::string& name);

// Fills `layer` with section `name` built from `files` (the system-wide file first, the user's
// last): each level's keys replace the lower levels', and a level that names any source of the
// login's secret replaces every source the lower levels named. Each key's "path:line" goes to
// `layer.where`, and a key the system-wide file gave to `layer.fromSystem`. False with `error`
// (one line naming the file and line) when an inherit key names no section, goes round in a
// circle or goes deeper than kMaxInheritDepth.
bool build_section(const std::vector<AccountsText>& files, const std::string& name, Layer& layer, std::string& error);

} // namespace qelmail

#endif
