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
#include <string_view>
#include <vector>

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
struct TokenBytes {
    bool allowed[256] = {};
    TokenBytes()
    {
        for (int c = 0x21; c < 0x7F; ++c)
            allowed[c] = std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
    }
};

bool is_token(const char* text, std::size_t size)
{
    static const TokenBytes bytes;
    if (size == 0)
        return false;
    for (std::size_t i = 0; i < size; ++i)
        if (!bytes.allowed[static_cast<unsigned char>(text[i])])
            return false;
    return true;
}

bool is_media_type(const char* text, std::size_t size)
{
    const char* slash = static_cast<const char*>(std::memchr(text, '/', size));
    return slash && is_token(text, static_cast<std::size_t>(slash - text)) &&
           is_token(slash + 1, size - static_cast<std::size_t>(slash - text) - 1);
}

} // namespace

// A media-types file as read: its text, with every extension lowered in place, one entry per
// extension pointing into it, and an open-addressing hash index of the entries whose extension no
// earlier line listed (the first line that lists an extension wins). No string is made per line
// or per extension.
struct MimeTypesTable {
    struct Entry {
        std::uint32_t extension, extensionSize, type, typeSize;
    };
    static constexpr std::uint32_t kEmpty = UINT32_MAX;
    std::string text;
    std::vector<Entry> entries;
    std::vector<std::uint32_t> slots; // indexes into entries; a power of two of them

    std::string_view Extension(const Entry& e) const { return std::string_view(text).substr(e.extension, e.extensionSize); }
    // Adds the extensions of the line at `at` (comment removed), when its type is "type/subtype"
    // made of tokens.
    void AddLine(std::size_t at, std::size_t size);
    void Parse();
    // The slot that holds `extension` (lower case), or the empty one where it would go.
    std::size_t Slot(std::string_view extension) const;
    const Entry* Find(std::string_view extension) const
    {
        const std::uint32_t at = slots[Slot(extension)];
        return at == kEmpty ? nullptr : &entries[at];
    }
};

std::size_t MimeTypesTable::Slot(std::string_view extension) const
{
    std::size_t hash = 14695981039346656037ull; // FNV-1a
    for (const char c : extension)
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask)
        if (slots[i] == kEmpty || Extension(entries[slots[i]]) == extension)
            return i;
}

void MimeTypesTable::AddLine(std::size_t at, std::size_t size)
{
    char* line = &text[at];
    if (const char* hash = static_cast<const char*>(std::memchr(line, '#', size)))
        size = static_cast<std::size_t>(hash - line);
    std::size_t i = 0, type = 0, typeSize = 0;
    bool first = true;
    while (i < size) {
        while (i < size && is_blank(line[i]))
            ++i;
        std::size_t stop = i;
        while (stop < size && !is_blank(line[stop]))
            ++stop;
        if (stop == i)
            break;
        if (first) {
            if (!is_media_type(line + i, stop - i))
                return;
            type = i;
            typeSize = stop - i;
            first = false;
        } else {
            for (std::size_t k = i; k < stop; ++k)
                if (line[k] >= 'A' && line[k] <= 'Z')
                    line[k] = static_cast<char>(line[k] + ('a' - 'A'));
            entries.push_back({static_cast<std::uint32_t>(at + i), static_cast<std::uint32_t>(stop - i),
                               static_cast<std::uint32_t>(at + type), static_cast<std::uint32_t>(typeSize)});
        }
        i = stop;
    }
}

void MimeTypesTable::Parse()
{
    for (std::size_t at = 0; at < text.size();) {
        const char* newline = static_cast<const char*>(std::memchr(text.data() + at, '\n', text.size() - at));
        const std::size_t end = newline ? static_cast<std::size_t>(newline - text.data()) : text.size();
        AddLine(at, end - at);
        at = end + 1;
    }
    std::size_t size = 16;
    while (size < entries.size() * 2)
        size *= 2;
    slots.assign(size, kEmpty);
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
        std::uint32_t& slot = slots[Slot(Extension(entries[i]))];
        if (slot == kEmpty)
            slot = i;
    }
}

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
    if (ok)
        text.reserve(static_cast<std::size_t>(st.st_size) + 1);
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
    types->text = std::move(text);
    types->Parse();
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
    const MimeTypesTable::Entry* found = types.Find(lower(extension));
    if (!found)
        return MimeTypesLookup::NotFound;
    type.assign(types.text, found->type, found->typeSize);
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
    return MediaTypeChooser(mimeTypesFile).TypeText(extension);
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
