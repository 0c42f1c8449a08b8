// The settings as resolved, row by row, with their origins.
#include "settings/settings_report.h"

#include "settings/system_secrets.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace qelmail {

namespace {

std::string origin_of(const Layer& layer, const OptionRow& row)
{
    if (layer.source == Layer::Source::Options)
        return std::string("option --") + row.key;
    if (layer.source == Layer::Source::Environment)
        return std::string("environment ") + row.env;
    const auto where = layer.where.find(row.key);
    return where == layer.where.end() ? layer.origin : where->second;
}

// The layer whose values the merge takes for `row`, or nullptr.
const Layer* source_of(const Layer* const (&layers)[3], const OptionRow& row)
{
    if (row.merge == Merge::Early)
        return layers[0]->has(row.key) ? layers[0] : nullptr;
    if (row.merge == Merge::Secret) {
        const Layer* login = login_secret_layer(layers);
        return login && login->has(row.key) ? login : nullptr;
    }
    const auto found = std::find_if(std::begin(layers), std::end(layers),
                                    [&row](const Layer* l) { return l->has(row.key); });
    return found == std::end(layers) ? nullptr : *found;
}

std::string line(const OptionRow& row, const std::string& value, const std::string& origin)
{
    return std::string(row.key) + " = " + (is_secret_value(row, value) ? "<secret>" : value) + "  (" + origin + ")\n";
}

} // namespace

std::string settings_report(const Layer* const (&layers)[3], const std::string* chosen)
{
    std::string text;
    for (std::size_t i = 0; i < kOptionRowCount; ++i) {
        const OptionRow& row = kOptionRows[i];
        const Layer* from = source_of(layers, row);
        if (!from && chosen && row.key == std::string("account")) {
            text += line(row, *chosen, "chosen by the sender");
            continue;
        }
        if (!from) {
            text += row.fallback ? line(row, row.fallback, "default") : std::string(row.key) + "  (not set)\n";
            continue;
        }
        const std::vector<std::string>& values = from->values.at(row.key);
        if (row.merge == Merge::All)
            for (const std::string& value : values)
                text += line(row, value, origin_of(*from, row));
        else
            text += line(row, values.back(), origin_of(*from, row));
    }
    return text;
}

bool write_settings_report(const std::string& report)
{
    return std::fputs(report.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
}

} // namespace qelmail
