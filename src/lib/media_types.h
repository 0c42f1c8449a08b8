// Media types of attachment parts (RFC 2045 section 5), chosen by the file name's extension.
#ifndef QELMAIL_MEDIA_TYPES_H
#define QELMAIL_MEDIA_TYPES_H

#include <cstddef>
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

} // namespace qelmail

#endif
