// Media types of attachment parts (RFC 2045 section 5), chosen by the file name's extension: the
// built-in table first, then, when one is given, a file in the mime.types format (Debian's
// media-types package, /etc/mime.types): one media type per line followed by the file extensions it
// goes with, separated by blanks or tabs; '#' starts a comment that runs to the line end.
// The file is read once per process (again only when it changes).
#ifndef QELMAIL_MEDIA_TYPES_H
#define QELMAIL_MEDIA_TYPES_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qelmail {

struct MediaType {
    const char* extension; // compared exactly, case included
    const char* type;      // as written into Content-Type, with its closing ';'
};

// The built-in table, in the order that gives each entry its code (0 to 6).
extern const MediaType kMediaTypes[];
extern const std::size_t kMediaTypeCount;
// For an extension that is not in the table.
extern const char* const kDefaultMediaType;

// The entry's code for `extension`, or -1 when the table does not have it.
int media_type_code(const std::string& extension);
// The Content-Type text for a code from media_type_code; kDefaultMediaType for -1.
const char* media_type_text(int code);

enum class MimeTypesLookup {
    Found,     // `type` holds the media type, as the file writes it
    NotFound,  // no line lists the extension (an empty extension is never listed)
    Unreadable // the file cannot be opened or read, is not a regular file, or is larger than
               // kMaxMimeTypesFile
};

// The largest media-types file read (Debian's has some 60 KiB).
constexpr std::uint64_t kMaxMimeTypesFile = 4u << 20;

// The media type the file gives for `extension` (without its dot), comparing extensions without
// regard to ASCII case; the first line that lists it wins. Lines whose type is not "type/subtype"
// made of RFC 2045 tokens are skipped, so the result is always safe for a Content-Type line.
// Memory running out while reading throws std::bad_alloc; it is never taken for an unreadable file.
MimeTypesLookup find_in_mime_types_file(const std::string& path, const std::string& extension, std::string& type);

// The Content-Type text (with its closing ';') for an extension: the built-in table's entry, else
// the mime.types file's (when `mimeTypesFile` is not empty), else kDefaultMediaType.
std::string media_type_text(const std::string& extension, const std::string& mimeTypesFile);

struct MimeTypesTable; // a media-types file as it was read

// media_type_text for the many parts of one message: the file is looked at (stat'ed, and read
// when it changed) once, at the first extension the built-in table does not have, and that table
// answers every later one.
class MediaTypeChooser {
public:
    explicit MediaTypeChooser(const std::string& mimeTypesFile) : m_file(mimeTypesFile) {}
    std::string TypeText(const std::string& extension);

private:
    const std::string& m_file;
    bool m_looked = false;
    std::shared_ptr<const MimeTypesTable> m_table; // null when the file is unreadable
};

} // namespace qelmail

#endif
