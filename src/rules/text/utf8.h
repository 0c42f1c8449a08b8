// UTF-8 as RFC 3629 defines it: the one decoder of a character that every check of UTF-8 text in
// the library uses (charset checks, address local parts, server text shown on a terminal), and
// the one rule for which charset labels name UTF-8.
#ifndef QELMAIL_UTF8_H
#define QELMAIL_UTF8_H

#include <cstddef>
#include <string>

namespace qelmail {

// The length of the well-formed UTF-8 character that starts at text[at] (1 for an ASCII byte), or
// 0 when the bytes there are none: no overlong form, no surrogate, nothing above U+10FFFF, nothing
// cut off at the end. `code` (when given) receives the code point.
std::size_t utf8_char_length(const std::string& text, std::size_t at, unsigned long* code = nullptr);

// True for well-formed UTF-8 throughout. NUL is a character like any other.
bool is_valid_utf8(const std::string& text);

// True for a charset label that names UTF-8: "utf-8" or "utf8" in any case.
bool is_utf8_label(const std::string& label);

} // namespace qelmail

#endif
