#include "message/media_types.h"

#include "text/ascii.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>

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

// Adds the extensions of one line (comment removed) to `table` under the line's type, when that
// type is "type/subtype" made of tokens; an extension listed before keeps its first type.
void add_line(const char* line, std::size_t size, std::unordered_map<std::string, std::string>& table)
{
    const char* end = static_cast<const char*>(std::memchr(line, '#', size));
    if (end)
        size = static_cast<std::size_t>(end - line);
    std::string type;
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
            type.assign(line + at, stop - at);
            if (!is_media_type(type))
                return;
            first = false;
        } else {
            table.emplace(lower(std::string(line + at, stop - at)), type);
        }
        at = stop;
    }
}

} // namespace

namespace {

// Opens the file without waiting (a FIFO would block its open and a device may never end) and
// reads it whole if it is a regular file of at most kMaxMimeTypesFile bytes.
bool read_mime_types_file(const std::string& path, std::string& text, struct stat& st)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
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

struct MimeTypesTable {
    std::unordered_map<std::string, std::string> table; // extension in lower case -> type
};

namespace {

// The last media-types file read, by name and identity: a process reads it once, however many
// attachments it names, and reads it again only when the file is replaced or changed. The table
// itself is shared, so that a composition keeps the one it looked at.
struct ParsedMimeTypes {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    struct timespec modified = {};
    std::shared_ptr<const MimeTypesTable> types;
};

bool same_file(const ParsedMimeTypes& cached, const std::string& path, const struct stat& st)
{
    return cached.size >= 0 && cached.path == path && cached.device == st.st_dev && cached.inode == st.st_ino &&
           cached.size == st.st_size && cached.modified.tv_sec == st.st_mtim.tv_sec &&
           cached.modified.tv_nsec == st.st_mtim.tv_nsec;
}

std::mutex g_mimeTypesLock;
ParsedMimeTypes g_mimeTypes; // guarded by g_mimeTypesLock

// The table of `path` as the file is now, reading it when it is not the one read last; null when
// unreadable.
std::shared_ptr<const MimeTypesTable> load_mime_types(const std::string& path)
{
    std::lock_guard<std::mutex> hold(g_mimeTypesLock);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return nullptr;
    if (same_file(g_mimeTypes, path, st))
        return g_mimeTypes.types;
    g_mimeTypes = ParsedMimeTypes();
    std::string text;
    if (!read_mime_types_file(path, text, st))
        return nullptr;
    auto types = std::make_shared<MimeTypesTable>();
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        add_line(text.data() + at, end - at, types->table);
        at = end + 1;
    }
    g_mimeTypes.path = path;
    g_mimeTypes.device = st.st_dev;
    g_mimeTypes.inode = st.st_ino;
    g_mimeTypes.size = st.st_size;
    g_mimeTypes.modified = st.st_mtim;
    g_mimeTypes.types = std::move(types);
    return g_mimeTypes.types;
}

MimeTypesLookup find_in(const MimeTypesTable& types, const std::string& extension, std::string& type)
{
    if (extension.empty())
        return MimeTypesLookup::NotFound;
    const auto found = types.table.find(lower(extension));
    if (found == types.table.end())
        return MimeTypesLookup::NotFound;
    type = found->second;
    return MimeTypesLookup::Found;
}

} // namespace

MimeTypesLookup find_in_mime_types_file(const std::string& path, const std::string& extension, std::string& type)
{
    const std::shared_ptr<const MimeTypesTable> types = load_mime_types(path);
    return types ? find_in(*types, extension, type) : MimeTypesLookup::Unreadable;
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

std::string MediaTypeChooser::TypeText(const std::string& extension)
{
    const int code = media_type_code(extension);
    if (code >= 0 || m_file.empty())
        return media_type_text(code);
    if (!m_looked) {
        m_table = load_mime_types(m_file);
        m_looked = true;
    }
    std::string type;
    if (m_table && find_in(*m_table, extension, type) == MimeTypesLookup::Found)
        return type + ";";
    return media_type_text(code);
}

} // namespace qelmail
