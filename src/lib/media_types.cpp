/*
 * Turns a file name extension into a small integer code and that code back into Content-Type text;
 * the code is simply the position in one shared table, so reordering the rows changes the codes.
 */
#include "media_types.h"

namespace qelmail {

const MediaType kMediaTypes[] = {
    {"txt", "text/plain;"},  {"xml", "text/xml;"},  {"html", "text/html;"}, {"jpeg", "image/jpeg;"},
    {"png", "image/png;"},   {"gif", "image/gif;"}, {"exe", "application/x-msdownload;"},
};
const std::size_t kMediaTypeCount = sizeof kMediaTypes / sizeof kMediaTypes[0];
const char* const kDefaultMediaType = "application/octet-stream;";

int media_type_code(const std::string& extension)
{
    // Bytes must match exactly: "html" gives 2, while "HTML" or ".html" gives -1.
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

} // namespace qelmail
