// The ASCII rules of Internet text that the library and the program share: case, white space at
// the ends of a line, and the character classes of RFC 5322 (atext, field names) and RFC 2045
// (tokens). Each rule is written here once; nothing here knows about mail objects.
#ifndef QELMAIL_ASCII_H
#define QELMAIL_ASCII_H

#include <cstddef>
#include <string>

namespace qelmail {

// The text without the spaces, tabs, CRs and LFs at its two ends.
std::string trim(const std::string& text);
// ASCII letters turned to capitals or small letters; every other byte stays.
std::string upper(std::string text);
std::string lower(std::string text);
// Equal when ASCII letters are compared without regard to case.
bool same_ignoring_case(const char* a, std::size_t aLength, const char* b, std::size_t bLength);
bool same_ignoring_case(const std::string& a, const std::string& b);
// True when `text` begins with `prefix`, letters compared without regard to case (SMTP verbs and
// reply keywords, RFC 5321 section 2.4).
bool starts_with_nocase(const std::string& text, const char* prefix);

bool is_ascii_alnum(unsigned char c);
// atext of RFC 5322 section 3.2.3: letters, digits and !#$%&'*+-/=?^_`{|}~ (ASCII only).
bool is_atext(unsigned char c);
// An RFC 5322 field name (section 3.6.8): one or more printable ASCII characters other than ':'.
bool is_field_name(const std::string& text);
// A MIME token (RFC 2045 section 5.1) as a charset label: letters, digits and !#$%&'+-^_`{}~.
bool is_mime_token(const std::string& text);
// The text as an RFC 5322 quoted-string (section 3.2.4): in double quotes, each '"' and '\\' after a
// backslash (a quoted-pair).
std::string quoted_string(const std::string& text);
// Any byte below 0x20 or DEL.
bool has_control_byte(const std::string& text);
// Any byte above 0x7F (127).
bool has_8bit_byte(const std::string& text);
bool has_eight_bit(const char* data, std::size_t size);

} // namespace qelmail

#endif
