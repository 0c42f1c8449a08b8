#include "message/media_types.h"

#include "text/ascii.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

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

namespace {

// Opens the file without waiting (a FIFO would block its open and a device may never end) and
// reads it whole if it is a regular file of at most kMaxMimeTypesFile bytes.
bool read_mime_types_file(const std::string& path, std::string& text)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<std::uint64_t>(st.st_size) <= kMaxMimeTypesFile;
    char block[16384];
    while (ok) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        text.append(block, static_cast<std::size_t>(n));
        ok = text.size() <= kMaxMimeTypesFile; // it may grow while it is read
    }
    ::close(fd);
    return ok;
}

} // namespace

MimeTypesLookup find_in_mime_types_file(const std::string& path, const std::string& extension, std::string& type)
{
    std::string text;
    if (!read_mime_types_file(path, text))
        return MimeTypesLookup::Unreadable;
    if (extension.empty())
        return MimeTypesLookup::NotFound;
    std::string candidate;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        if (line_lists(text.substr(at, end - at), extension, candidate) && is_media_type(candidate)) {
            type = candidate;
            return MimeTypesLookup::Found;
        }
        at = end + 1;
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
