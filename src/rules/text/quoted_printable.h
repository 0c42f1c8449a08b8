// The quoted-printable content transfer encoding (RFC 2045 section 6.7) and the choice of a text
// part's encoding: 7bit when it can go as it is, else whichever of quoted-printable and Base64 is
// smaller.
#ifndef QELMAIL_QUOTED_PRINTABLE_H
#define QELMAIL_QUOTED_PRINTABLE_H

#include <cstddef>
#include <string>

namespace qelmail {

// The quoted-printable form of CR LF text: CR LF pairs stay hard line breaks; '=', bytes outside
// 33..126, a space or tab before a line end, and a CR or LF that is not part of a pair are written
// as "=XX"; lines are at most 76 characters, longer ones broken with a soft line break ("=" CR LF).
std::string qp_encode(const std::string& text);

// The number of characters qp_encode gives, without making them.
std::size_t qp_encoded_length(const std::string& text);

enum class TextEncoding { SevenBit, QuotedPrintable, Base64 };

// How a CR LF text part goes out: SevenBit when its bytes are 1..127, every CR is part of a CR LF,
// every line has at most 78 characters (RFC 5322 section 2.1.1) and none starts with "--" + the
// boundary (empty: none); else QuotedPrintable or Base64 (as 76-character lines), the smaller,
// quoted-printable on a tie.
TextEncoding choose_text_encoding(const std::string& text, const std::string& boundary);

// "7bit", "quoted-printable" or "base64".
const char* text_encoding_name(TextEncoding encoding);

} // namespace qelmail

#endif
