// Building one section of the accounts files: [defaults], the chain of inherit keys, and the
// system-wide file under the user's.
#include "settings/account_sections.h"

#include <algorithm>

namespace qelmail {

const char* const kDefaultsSection = "defaults";
const char* const kInheritKey = "inherit";

namespace {

std::string place(const AccountsText& file, const FileEntry& entry)
{
    return file.path + ":" + std::to_string(entry.line);
}

// The inherit key in force for section `name`: the last one in the highest file that has one.
const FileEntry* inherit_of(const std::vector<AccountsText>& files, const std::string& name,
                            const AccountsText*& owner)
{
    for (auto file = files.rbegin(); file != files.rend(); ++file) {
        const auto section = file->sections.find(name);
        if (section == file->sections.end())
            continue;
        const auto& entries = section->second;
        const auto found = std::find_if(entries.rbegin(), entries.rend(),
                                        [](const FileEntry& e) { return e.key == kInheritKey; });
        if (found != entries.rend()) {
            owner = &*file;
            return &*found;
        }
    }
    return nullptr;
}

std::string chain_text(const std::vector<std::string>& chain, const std::string& last)
{
    std::string text;
    for (const std::string& name : chain)
        text += "[" + name + "] -> ";
    return text + "[" + last + "]";
}

// `name` and the sections it inherits from, nearest first.
bool inherit_chain(const std::vector<AccountsText>& files, const std::string& name, std::vector<std::string>& chain,
                   std::string& error)
{
    chain.assign(1, name);
    const AccountsText* owner = nullptr;
    while (const FileEntry* entry = inherit_of(files, chain.back(), owner)) {
        const std::string where = place(*owner, *entry) + ": ";
        const std::string& base = entry->value;
        if (base.empty() || base == kDefaultsSection)
            error = where + (base.empty() ? "inherit needs a section's name"
                                          : "inherit = defaults is not needed: every section starts from [defaults]");
        else if (std::find(chain.begin(), chain.end(), base) != chain.end())
            error = where + "inherit goes round in a circle: " + chain_text(chain, base);
        else if (!has_section(files, base))
            error = where + "inherit names no section [" + base + "]";
        else if (chain.size() > kMaxInheritDepth)
            error = where + "inherit goes through more than " + std::to_string(kMaxInheritDepth) + " sections";
        if (!error.empty())
            return false;
        chain.push_back(base);
    }
    return true;
}

bool is_secret_row(const std::string& key)
{
    const OptionRow* row = find_row(key);
    return row && row->merge == Merge::Secret;
}

void forget(Layer& layer, const std::string& key)
{
    layer.values.erase(key);
    layer.where.erase(key);
    layer.fromSystem.erase(key);
}

// One level over the levels below it.
void apply_level(const AccountsText& file, const std::vector<FileEntry>& entries, Layer& layer)
{
    if (std::any_of(entries.begin(), entries.end(), [](const FileEntry& e) { return is_secret_row(e.key); }))
        for (std::size_t i = 0; i < kOptionRowCount; ++i)
            if (kOptionRows[i].merge == Merge::Secret)
                forget(layer, kOptionRows[i].key);
    for (const FileEntry& entry : entries) {
        if (entry.key == kInheritKey)
            continue;
        layer.values[entry.key] = {entry.value};
        layer.where[entry.key] = place(file, entry);
        if (file.system)
            layer.fromSystem.insert(entry.key);
        else
            layer.fromSystem.erase(entry.key);
    }
}

} // namespace

bool has_section(const std::vector<AccountsText>& files, const std::string& name)
{
    return std::any_of(files.begin(), files.end(),
                        [&name](const AccountsText& file) { return file.sections.count(name) != 0; });
}

bool build_section(const std::vector<AccountsText>& files, const std::string& name, Layer& layer, std::string& error)
{
    std::vector<std::string> chain;
    if (!inherit_chain(files, name, chain, error))
        return false;
    for (const AccountsText& file : files) {
        std::vector<std::string> levels(chain.rbegin(), chain.rend());
        levels.insert(levels.begin(), kDefaultsSection);
        for (const std::string& level : levels)
            if (const auto section = file.sections.find(level); section != file.sections.end())
                apply_level(file, section->second, layer);
    }
    return true;
}

} // namespace qelmail
