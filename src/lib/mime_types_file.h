// Media types from a file in the mime.types format (Debian's media-types package, /etc/mime.types):
// one media type per line followed by the file extensions it goes with, separated by blanks or
// tabs; '#' starts a comment that runs to the line end.
#ifndef QELMAIL_MIME_TYPES_FILE_H
#define QELMAIL_MIME_TYPES_FILE_H

#include <string>

namespace qelmail {

enum class MimeTypesLookup {
    Found,     // `type` holds the media type, as the file writes it
    NotFound,  // no line lists the extension (an empty extension is never listed)
    Unreadable // the file cannot be opened or read
};

// The media type the file gives for `extension` (without its dot), comparing extensions without
// regard to ASCII case; the first line that lists it wins. Lines whose type is not "type/subtype"
// made of RFC 2045 tokens are skipped, so the result is always safe for a
// Content-Type line.
MimeTypesLookup find_in_mime_types_file(const std::string& path, const std::string& extension, std::string& type);

} // namespace qelmail

#endif
