// Local names: an aliases file in the form of /etc/aliases, its expansion, and the mail domain that
// completes a local name no alias matched. Local names (no "@") are what cron, mail(1) and scripts
// address mail to ("root", "www-data"); an SMTP server needs whole addresses.
#ifndef QELMAIL_ALIASES_H
#define QELMAIL_ALIASES_H

#include "delivery/trouble.h"
#include "sendmail/sendmail.h"
#include "settings/settings.h"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace qelmail {

// One entry of the file: its targets as written, or why it cannot be used (a command, a file, an
// :include:). A faulty entry fails only the mail that uses it.
struct AliasEntry {
    std::string name;                 // as written
    std::vector<std::string> targets; // each an address or another local name
    std::string problem;              // empty when usable
    int line = 0;
};

class AliasTable {
public:
    // Reads `path` when it passes the trust check for files that steer the program (nobody but its
    // owner or root could have written it). The problem's line names the file; it is NoInput for a
    // file that cannot be read or trusted, BadData for a line that cannot be read.
    Problem Load(const std::string& path);
    // The same from text, for a file already read; `origin` names it in lines.
    bool Parse(const std::string& text, const std::string& origin, std::string& error);
    const AliasEntry* Find(const std::string& name) const; // case-insensitive; nullptr: no entry
    bool Empty() const { return m_entries.empty(); }

private:
    std::string m_origin;
    std::map<std::string, AliasEntry> m_entries; // by lower-case name
};

// What local names become: aliases first (an alias of an alias expanded, "default" for every other
// name), then `mailDomain` appended. Either may be absent.
struct LocalNames {
    const AliasTable* aliases = nullptr;
    std::string mailDomain;
    std::string aliasesOrigin; // the aliases file, for lines
};

// True when `text` is a local name: a dot-atom without "@" (RFC 5322 section 3.2.3).
bool is_local_name(const std::string& text);

// The local name an address-list item names, in each form mail programs write one: bare ("root"),
// in angle brackets after a display name ("Other <root>", as PHP's mail() passes its To) or before
// a comment ("root (Other)"); empty when the item names none.
std::string local_name_in(const std::string& item);

// The addresses `name` resolves to (each with "@"). The problem's line names the entry or the loop
// (e.g. "alias loop: a -> b -> a"); it is NoUser for a name nothing resolves, BadData for a faulty
// entry or a loop.
Problem resolve_local_name(const std::string& name, const LocalNames& names, std::vector<std::string>& addresses);

// The envelope addresses of an RFC 5322 address list in which some items may be local names
// ("root, Bob <bob@example.org>"): whole addresses as the address parser reads them, local names
// resolved. `what` names the list in lines ("recipient").
Problem resolve_address_list(const std::string& list, const std::string& what, const LocalNames& names,
                             std::vector<std::string>& addresses);

// The same list as text for a mail composed from options: every local-name item replaced by the
// addresses it resolves to, other items kept as written. Unchanged when it holds no local name.
Problem complete_address_list(const std::string& list, const LocalNames& names, std::string& out);

// The local names of the settings: their aliases file read into `table` (when one is set) and
// their mail domain. The problem: the aliases file cannot be used.
Problem load_local_names(const Settings& s, AliasTable& table, LocalNames& names);

// Resolves address lists with the local names of the settings; the aliases file is read when the
// first local name needs it (and then once).
class LocalNameResolver {
public:
    explicit LocalNameResolver(const Settings& s) : m_settings(s) {}
    LocalNameResolver(const LocalNameResolver&) = delete;
    LocalNameResolver& operator=(const LocalNameResolver&) = delete;
    Problem Resolve(const std::string& list, std::vector<std::string>& addresses);
    RecipientResolver Function();

private:
    const Settings& m_settings;
    AliasTable m_table;
    LocalNames m_names;
    bool m_loaded = false;
};

// For a mail composed from options: each local name in --to, --cc and --bcc resolved in place.
Problem complete_recipient_settings(Settings& s);

} // namespace qelmail

#endif
