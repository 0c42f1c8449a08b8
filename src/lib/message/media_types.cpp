#include "message/media_types.h"

#include "text/ascii.h"

#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <fstream>

namespace qelmail {

const MediaType kMediaTypes[] = {
    {"txt", "text/plain;"},  {"xml", "text/xml;"},  {"html", "text/html;"}, {"jpeg", "image/jpeg;"},
    {"png", "image/png;"},   {"gif", "image/gif;"}, {"exe", "application/x-msdownload;"},
};
const std::size_t kMediaTypeCount = sizeof kMediaTypes / sizeof kMediaTypes[0];
const char* const kDefaultMediaType = "application/octet-stream;";

int media_type_code(const std::string& extension)
{
    for (std::size_t code = 0; code < kMediaTypeCount; ++code)
        if (extension == kMediaTypes[code].extension)
            return static_cast<int>(code);
    return -1;
}

const char* media_type_text(int code)
{
    return code >= 0 && static_cast<std::size_t>(code) < kMediaTypeCount ? kMediaTypes[code].type
                                                                          : kDefaultMediaType;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// RFC 2045 section 5.1: printable ASCII except space and the tspecials.
bool is_token(const std::string& text, std::size_t from, std::size_t to)
{
    if (from >= to)
        return false;
    for (std::size_t i = from; i < to; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20 || c >= 0x7F || std::strchr("()<>@,;:\\\"/[]?=", c))
            return false;
    }
    return true;
}

bool is_media_type(const std::string& text)
{
    const std::size_t slash = text.find('/');
    return slash != std::string::npos && is_token(text, 0, slash) && is_token(text, slash + 1, text.size());
}

// Splits one line (comment removed) into words; true when a word after the first equals the
// extension, with the first word in `type`.
bool line_lists(const std::string& line, const std::string& extension, std::string& type)
{
    const std::size_t end = line.find('#');
    const std::size_t size = end == std::string::npos ? line.size() : end;
    bool first = true;
    std::size_t at = 0;
    while (at < size) {
        while (at < size && is_blank(line[at]))
            ++at;
        std::size_t stop = at;
        while (stop < size && !is_blank(line[stop]))
            ++stop;
        if (stop == at)
            break;
        if (first) {
            type.assign(line, at, stop - at);
            first = false;
        } else if (same_ignoring_case(extension.data(), extension.size(), line.data() + at, stop - at)) {
            return true;
        }
        at = stop;
    }
    return false;
}

} // namespace

MimeTypesLookup find_in_mime_types_file(const std::string& path, const std::string& extension, std::string& type)
{
    // A directory opens like a file but reads as nothing.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return MimeTypesLookup::Unreadable;
    std::ifstream in(path);
    if (!in)
        return MimeTypesLookup::Unreadable;
    if (extension.empty())
        return MimeTypesLookup::NotFound;
    // A stream swallows what goes wrong while reading and only sets badbit; asked to, it rethrows
    // it, so that memory running out reaches the caller instead of passing for an unreadable file.
    in.exceptions(std::ios::badbit);
    std::string line;
    std::string candidate;
    try {
        while (std::getline(in, line)) {
            if (line_lists(line, extension, candidate) && is_media_type(candidate)) {
                type = candidate;
                return MimeTypesLookup::Found;
            }
        }
    } catch (const std::ios_base::failure&) {
        return MimeTypesLookup::Unreadable; // a read error
    }
    return MimeTypesLookup::NotFound;
}

std::string media_type_text(const std::string& extension, const std::string& mimeTypesFile)
{
    const int code = media_type_code(extension);
    std::string type;
    if (code < 0 && !mimeTypesFile.empty() &&
        find_in_mime_types_file(mimeTypesFile, extension, type) == MimeTypesLookup::Found)
        return type + ";";
    return media_type_text(code);
}

} // namespace qelmail
