// Whether text is valid in a charset, decided by the C library's iconv (glibc); UTF-8 by the
// library's own decoder (text/utf8.h), stricter than glibc's.
#ifndef QELMAIL_CHARSET_H
#define QELMAIL_CHARSET_H

#include "text/utf8.h"

#include <string>

namespace qelmail {

enum class CharsetCheck {
    Valid,       // every byte sequence is a whole character of the charset
    Invalid,     // a byte sequence the charset does not have, or a character cut off at the end
    UnknownLabel // iconv has no converter for the label: the text cannot be checked
};

// Converts the text from the labelled charset (case-insensitive, as iconv reads labels) and says
// whether that succeeds. A label with iconv's own suffixes ("//IGNORE", "//TRANSLIT") or any other
// '/' is no charset label and counts as unknown.
// Memory running out while iconv sets up throws std::bad_alloc.
CharsetCheck check_charset(const std::string& label, const std::string& text);

// The text converted from charset `from` to charset `to` (iconv labels); false, leaving `out`
// unspecified, when either label is unknown or a character has no form in `to`.
bool convert_charset(const std::string& from, const std::string& to, const std::string& text, std::string& out);

// The charset of the user's locale (LC_ALL, LC_CTYPE, LANG) as nl_langinfo names it, read without
// changing the process's own locale; "ANSI_X3.4-1968" under C.
std::string locale_charset();

} // namespace qelmail

#endif
