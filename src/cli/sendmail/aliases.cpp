// Reads an aliases file (/etc/aliases form) and turns local names into addresses: aliases of
// aliases expanded with loops refused, "default" for every other name, then the mail domain.
#include "sendmail/aliases.h"

#include "delivery/exit_status.h"
#include "files/file_trust.h"
#include "sendmail/sendmail.h"
#include "text/ascii.h"
#include "text/mail_text.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace qelmail {

namespace {

constexpr std::size_t kMaxAliasesFile = 4 << 20; // far more than any aliases file holds
constexpr std::size_t kMaxDepth = 32;            // aliases of aliases
constexpr std::size_t kMaxAddresses = 10000;     // what one name may expand to
// Targets looked at for one name: bounds the work where targets that yield no address (an empty
// group, "g:;") would let a few short entries multiply it without end.
constexpr std::size_t kMaxTargets = 100000;

// Splits an address list at the commas between its items: not inside a quoted-string, a comment,
// angle brackets or a group ("Team: a@x, b@y;").
std::vector<std::string> split_items(const std::string& list)
{
    std::vector<std::string> items;
    std::string item;
    bool quoted = false, inGroup = false;
    int comment = 0, angle = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const char c = list[i];
        if ((quoted || comment > 0) && c == '\\' && i + 1 < list.size()) {
            item += c;
            item += list[++i];
            continue;
        }
        if (quoted) {
            quoted = c != '"';
        } else if (c == '(') {
            ++comment;
        } else if (c == ')' && comment > 0) {
            --comment;
        } else if (comment == 0) {
            if (c == '"')
                quoted = true;
            else if (c == '<')
                ++angle;
            else if (c == '>' && angle > 0)
                --angle;
            else if (c == ':' && angle == 0)
                inGroup = true;
            else if (c == ';' && angle == 0)
                inGroup = false;
            else if (c == ',' && angle == 0 && !inGroup) {
                items.push_back(item);
                item.clear();
                continue;
            }
        }
        item += c;
    }
    items.push_back(item);
    return items;
}

// Why a target cannot be delivered by a relay client, or empty for an address or a local name.
std::string target_problem(const std::string& target)
{
    const std::string bare = target.size() > 1 && target[0] == '"' ? target.substr(1) : target;
    if (bare.empty())
        return "has an empty target";
    if (bare[0] == '|')
        return "has a command target " + quote_for_error(target) + ", which qelmail never runs";
    if (bare[0] == '/')
        return "has a file target " + quote_for_error(target) + ", which qelmail never writes";
    if (strncasecmp(bare.c_str(), ":include:", 9) == 0)
        return "has an :include: target " + quote_for_error(target) + ", which qelmail never reads";
    return "";
}

struct Resolver {
    const LocalNames& names;
    std::vector<std::string>& out;
    std::vector<std::string> chain;
    std::size_t targets = 0; // looked at so far

    // The names on the way to `last`, with the file's control bytes escaped.
    std::string Chain(const std::string& last) const
    {
        std::string text;
        for (const std::string& name : chain)
            text += escape_server_text(name) + " -> ";
        return text + escape_server_text(last);
    }

    Problem Target(const std::string& target, bool defaulted)
    {
        if (is_local_name(target))
            return Name(target, defaulted);
        std::vector<std::string> addresses;
        std::string error;
        if (!envelope_addresses(target, "alias target", addresses, error))
            return {Trouble::BadData, error + " (alias " + Chain(target) + ")"};
        out.insert(out.end(), addresses.begin(), addresses.end());
        return {};
    }

    Problem Expand(const AliasEntry& entry, const std::string& name, bool defaulted)
    {
        const std::string where = "alias " + quote_for_error(entry.name) + " (" + names.aliasesOrigin + " line " +
                                  std::to_string(entry.line) + ")";
        if (!entry.problem.empty())
            return {Trouble::BadData, where + " " + entry.problem};
        if (chain.size() >= kMaxDepth)
            return {Trouble::BadData, "aliases nest deeper than " + std::to_string(kMaxDepth) + ": " + Chain(name)};
        chain.push_back(name);
        for (const std::string& target : entry.targets) {
            if (++targets > kMaxTargets)
                return {Trouble::BadData,
                        "aliases expand through more than " + std::to_string(kMaxTargets) + " targets: " + Chain(target)};
            if (Problem p = Target(target, defaulted); !p.ok())
                return p;
            if (out.size() > kMaxAddresses)
                return {Trouble::BadData, where + " expands to more than " + std::to_string(kMaxAddresses) + " addresses"};
        }
        chain.pop_back();
        return {};
    }

    // `defaulted`: the "default" entry has been used on the way here, so it is not used again.
    Problem Name(const std::string& name, bool defaulted)
    {
        for (const std::string& seen : chain)
            if (strcasecmp(seen.c_str(), name.c_str()) == 0)
                return {Trouble::BadData, "alias loop: " + Chain(name)};
        const AliasTable* table = names.aliases;
        if (const AliasEntry* entry = table ? table->Find(name) : nullptr)
            return Expand(*entry, name, defaulted);
        if (const AliasEntry* entry = table && !defaulted ? table->Find("default") : nullptr)
            return Expand(*entry, name, true);
        if (!names.mailDomain.empty())
            return Target(name + "@" + names.mailDomain, defaulted);
        return {Trouble::NoUser, "local name " + quote_for_error(name) +
                                     (chain.empty() ? "" : " (alias " + Chain(name) + ")") +
                                     " has no alias and no domain: set \"maildomain\" (--maildomain DOMAIN) or add it to " +
                                     (table ? names.aliasesOrigin : "an aliases file (\"aliases\", --aliases FILE)")};
    }
};

} // namespace

bool AliasTable::Parse(const std::string& text, const std::string& origin, std::string& error)
{
    m_origin = origin;
    m_entries.clear();
    std::istringstream in(text);
    std::string line;
    AliasEntry* current = nullptr;
    std::string pending; // the current entry's targets, continuation lines joined
    auto finish = [&] {
        if (!current || !current->problem.empty())
            return;
        for (const std::string& item : split_items(pending)) {
            const std::string target = trim(item);
            current->problem = target_problem(target);
            if (!current->problem.empty())
                return;
            current->targets.push_back(target);
        }
    };
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string text = trim(line);
        if (text.empty() || text[0] == '#')
            continue;
        if (line[0] == ' ' || line[0] == '\t') {
            if (!current) {
                error = origin + ":" + std::to_string(number) + ": a continuation line before any alias";
                return false;
            }
            pending += " " + text;
            continue;
        }
        finish();
        const std::size_t colon = text.find(':');
        const std::string name = colon == std::string::npos ? "" : trim(text.substr(0, colon));
        if (name.empty() || name.find_first_of(" \t") != std::string::npos) {
            error = origin + ":" + std::to_string(number) + ": expected \"name: address, address\", not " +
                    quote_for_error(text.size() > 60 ? text.substr(0, 60) + "..." : text);
            return false;
        }
        AliasEntry& entry = m_entries[lower(name)];
        entry.problem = entry.line ? "is defined twice (lines " + std::to_string(entry.line) + " and " +
                                         std::to_string(number) + ")"
                                   : "";
        entry.name = name;
        entry.targets.clear();
        entry.line = entry.line ? entry.line : number;
        current = &entry;
        pending = text.substr(colon + 1);
        if (trim(pending).empty() && entry.problem.empty())
            entry.problem = "has no targets";
    }
    finish();
    return true;
}

Problem AliasTable::Load(const std::string& path)
{
    std::string text, error;
    const int fd = open_trusted_file(path, "aliases", FileRole::Settings, error);
    if (fd < 0)
        return {Trouble::NoInput, error};
    if (!read_trusted_file(fd, kMaxAliasesFile, text, error))
        return {Trouble::NoInput, "cannot read aliases file " + path + ": " + error};
    if (!Parse(text, path, error))
        return {Trouble::BadData, error};
    return {};
}

const AliasEntry* AliasTable::Find(const std::string& name) const
{
    const auto it = m_entries.find(lower(name));
    return it == m_entries.end() ? nullptr : &it->second;
}

bool is_local_name(const std::string& text)
{
    if (text.empty() || text.front() == '.' || text.back() == '.' || text.find("..") != std::string::npos)
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '.' || is_atext(static_cast<unsigned char>(c)); });
}

namespace {

// A display name as mail programs write one (RFC 5322 section 3.2.5, with the obsolete "."): atoms
// and quoted strings separated by white space; empty for none.
bool is_display_name(const std::string& text)
{
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted && c == '\\' && i + 1 < text.size())
            ++i;
        else if (c == '"')
            quoted = !quoted;
        else if (!quoted && c != ' ' && c != '\t' && c != '.' && !is_atext(static_cast<unsigned char>(c)))
            return false;
    }
    return !quoted;
}

} // namespace

std::string local_name_in(const std::string& item)
{
    std::string text = trim(item);
    if (!text.empty() && text.back() == ')') { // a trailing comment, nested ones included
        int depth = 0;
        std::size_t open = text.size();
        while (open-- > 0) {
            const bool escaped = open > 0 && text[open - 1] == '\\';
            depth += text[open] == ')' && !escaped;
            if (text[open] == '(' && !escaped && --depth == 0)
                break;
        }
        if (open == std::string::npos)
            return "";
        text = trim(text.substr(0, open));
    }
    if (!text.empty() && text.back() == '>') { // an angle address after its display name
        const std::size_t open = text.rfind('<');
        if (open == std::string::npos || !is_display_name(text.substr(0, open)))
            return "";
        text = trim(text.substr(open + 1, text.size() - open - 2));
    }
    return is_local_name(text) ? text : "";
}

namespace {

bool has_local_name(const std::vector<std::string>& items)
{
    return std::any_of(items.begin(), items.end(), [](const std::string& i) { return !local_name_in(i).empty(); });
}

} // namespace

Problem resolve_local_name(const std::string& name, const LocalNames& names, std::vector<std::string>& addresses)
{
    std::vector<std::string> found;
    Resolver resolver{names, found, {}};
    if (Problem p = resolver.Name(name, false); !p.ok())
        return p;
    for (const std::string& address : found)
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(address);
    return {};
}

Problem resolve_address_list(const std::string& list, const std::string& what, const LocalNames& names,
                             std::vector<std::string>& addresses)
{
    const std::vector<std::string> items = split_items(list);
    std::string error;
    if (!has_local_name(items)) {
        if (!envelope_addresses(list, what, addresses, error))
            return {Trouble::BadData, error};
        return {};
    }
    for (const std::string& item : items) {
        const std::string text = trim(item);
        if (const std::string name = local_name_in(text); !name.empty()) {
            if (Problem p = resolve_local_name(name, names, addresses); !p.ok())
                return p;
            continue;
        }
        std::vector<std::string> found;
        if (!envelope_addresses(text, what, found, error))
            return {Trouble::BadData, error};
        for (const std::string& address : found)
            if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
                addresses.push_back(address);
    }
    return {};
}

Problem complete_address_list(const std::string& list, const LocalNames& names, std::string& out)
{
    const std::vector<std::string> items = split_items(list);
    if (!has_local_name(items)) {
        out = list;
        return {};
    }
    out.clear();
    for (const std::string& item : items) {
        std::vector<std::string> addresses;
        if (const std::string name = local_name_in(item); !name.empty()) {
            if (Problem p = resolve_local_name(name, names, addresses); !p.ok())
                return p;
        } else {
            addresses.push_back(trim(item));
        }
        for (const std::string& address : addresses)
            out += (out.empty() ? "" : ", ") + address;
    }
    return {};
}

Problem load_local_names(const Settings& s, AliasTable& table, LocalNames& names)
{
    names.mailDomain = s.mailDomain;
    names.aliasesOrigin = s.aliases;
    if (s.aliases.empty())
        return {};
    if (Problem p = table.Load(s.aliases); !p.ok())
        return p;
    names.aliases = &table;
    return {};
}

Problem LocalNameResolver::Resolve(const std::string& list, std::vector<std::string>& addresses)
{
    const std::vector<std::string> items = split_items(list);
    const bool local = has_local_name(items);
    if (local && !m_loaded)
        if (Problem p = load_local_names(m_settings, m_table, m_names); !p.ok())
            return p;
    m_loaded = m_loaded || local;
    return resolve_address_list(list, "recipient", m_names, addresses);
}

RecipientResolver LocalNameResolver::Function()
{
    return [this](const std::string& list, std::vector<std::string>& addresses) { return Resolve(list, addresses); };
}

Problem complete_recipient_settings(Settings& s)
{
    AliasTable table;
    LocalNames names;
    bool any = false;
    for (const auto* list : {&s.to, &s.cc, &s.bcc})
        for (const std::string& text : *list)
            any = any || has_local_name(split_items(text));
    if (!any)
        return {}; // the aliases file is read only for a mail that needs it
    if (Problem p = load_local_names(s, table, names); !p.ok())
        return p;
    for (auto* list : {&s.to, &s.cc, &s.bcc})
        for (std::string& text : *list) {
            std::string completed;
            if (Problem p = complete_address_list(text, names, completed); !p.ok())
                return p;
            text = completed;
        }
    return {};
}

} // namespace qelmail
