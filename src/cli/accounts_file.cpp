/*
 * Reads a file of [section] headers and "key = value" lines, and puts the settings of one section
 * into a Layer. load_accounts_file chooses the path and hands each line to parse_line, with Parse
 * carrying the current section from line to line. Lines of other sections are checked as well, so
 * a mistake there also fails the load. Home paths are expanded and file permissions checked only
 * after the whole file has been parsed.
 */
#include "accounts_file.h"

#include "exit_status.h"
#include "mail_text.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace qelmail {

namespace {

std::string trim(const std::string& text)
{
    const char* space = " \t\r\n";
    const std::size_t first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::string default_path()
{
    // A variable that is set but empty counts as unset.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        return std::string(xdg) + "/qelmail/config";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.config/qelmail/config";
    return "";
}

// "~/" at the start of a path in the accounts file means the home directory, as in a shell.
std::string expand_home(const std::string& path)
{
    // With HOME=/home/u, "~/queue" becomes "/home/u/queue", since substr(1) keeps the slash.
    // "~name/" forms, and any path when HOME is unset or empty, stay as they are.
    const char* home = std::getenv("HOME");
    if (path.compare(0, 2, "~/") == 0 && home && *home)
        return std::string(home) + path.substr(1);
    return path;
}

bool is_file_key(const std::string& key)
{
    // An option that exists but is not marked inFile is reported as unknown, just like a misspelt
    // one.
    const OptionRow* row = find_row(key);
    return row && row->inFile;
}

struct Parse {
    std::string wanted;
    std::string section;
    bool found = false;
    bool holdsPassword = false; // in any section: the file is just as readable whichever is used
};

// One line of the file; false with `error` when it cannot be read as a section header, a comment or
// a known "key = value".
bool parse_line(const std::string& line, const std::string& where, Parse& p, Layer& layer, std::string& error)
{
    const std::string text = trim(line);
    if (text.empty() || text[0] == '#' || text[0] == ';')
        return true;
    if (text.front() == '[') {
        if (text.back() != ']' || text.size() < 3) {
            error = where + "cannot parse section header " + quote_for_error(text);
            return false;
        }
        p.section = trim(text.substr(1, text.size() - 2));
        // Stays true once the wanted section has been seen, whatever sections follow.
        p.found = p.found || p.section == p.wanted;
        return true;
    }
    // Only the first '=' separates, so "password = a=b" yields "a=b". A '#' later in the line
    // belongs to the value.
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos || p.section.empty()) {
        error = where + (p.section.empty() ? "setting outside a [section]: " : "expected \"key = value\": ") +
                quote_for_error(text);
        return false;
    }
    const std::string key = trim(text.substr(0, equals));
    if (!is_file_key(key)) {
        error = where + "unknown setting " + quote_for_error(key);
        return false;
    }
    p.holdsPassword = p.holdsPassword || key == "password";
    // A repeated key replaces the earlier value, also when the section itself appears twice.
    if (p.section == p.wanted)
        layer.values[key] = {trim(text.substr(equals + 1))};
    return true;
}

} // namespace

bool load_accounts_file(const std::string& given, const std::string& account, Layer& layer, std::string& error,
                        int& status)
{
    const bool explicitFile = !given.empty();
    const std::string path = explicitFile ? given : default_path();
    layer.origin = path;
    // The status for parse errors and a missing section. It stays set on success too, so callers
    // must go by the return value.
    status = kExitUsage;
    std::ifstream in(path);
    if (!in) {
        // A missing default file is no error unless an account was asked for; the layer then keeps
        // its origin but gains no values.
        if (!explicitFile && errno == ENOENT && account.empty())
            return true;
        error = "cannot read accounts file " + path + ": " + std::strerror(errno);
        status = explicitFile || !account.empty() ? kExitNoInput : kExitUsage;
        return false;
    }
    Parse p;
    p.wanted = account.empty() ? "default" : account;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number)
        if (!parse_line(line, path + ":" + std::to_string(number) + ": ", p, layer, error))
            return false;
    // Only an account asked for by name must exist; a file without [default] loads with nothing
    // taken from it.
    if (!p.found && !account.empty()) {
        error = "no account [" + account + "] in " + path;
        return false;
    }
    for (const char* key : {"cacert", "password-file", "oauth2-token-file", "queue"})
        if (layer.has(key))
            layer.values[key] = {expand_home(layer.values[key].front())};
    if (p.holdsPassword) {
        // A password kept in the file itself: only its owner may read it.
        struct stat st;
        // The mask covers all group and other bits: mode 0640 leaves 040 and is refused, 0600
        // leaves 0 and passes.
        if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
            error = "accounts file " + path + " holds a password and others can read it; chmod 600 it";
            status = kExitNoInput;
            return false;
        }
    }
    return true;
}

} // namespace qelmail
