// MIME parameters (RFC 2045 section 5.1) for values of any text: a token or quoted string when the
// value is printable ASCII, else RFC 2231's charset-tagged, percent-encoded form, split into
// numbered continuations when long; and the RFC 2047 form that readers older than RFC 2231 take.
#ifndef QELMAIL_MIME_PARAMETER_H
#define QELMAIL_MIME_PARAMETER_H

#include <string>
#include <vector>

namespace qelmail {

// Each piece is one "attribute=value" to follow "; " in a header field, short enough (76
// characters) to stand on a folded line of its own, except a printable ASCII value, which stays one
// quoted string (it cannot be folded without changing it) unless it would pass 900 characters:
// - printable ASCII without '"' and '\': attribute=token, or attribute="quoted";
// - otherwise attribute*=charset''%XX... (RFC 2231 section 4), or attribute*0*=charset''...,
//   attribute*1*=... (section 3) when that is too long, split only between whole UTF-8 characters
//   when the charset is UTF-8.
std::vector<std::string> mime_parameter(const std::string& attribute, const std::string& value,
                                        const std::string& charset);

// attribute="=?charset?B?...?=" with the value as RFC 2047 encoded words of at most 75 characters,
// separated by spaces inside the quotes: the form Outlook and other readers that predate RFC 2231
// decode. Returned as pieces to be joined by a space (each a place where the line may fold).
std::vector<std::string> mime_parameter_encoded_words(const std::string& attribute, const std::string& value,
                                                      const std::string& charset);

// True when `value` is printable ASCII (32..126).
bool is_printable_ascii(const std::string& value);

} // namespace qelmail

#endif
