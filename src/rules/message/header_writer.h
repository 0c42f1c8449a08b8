// The one writer of header fields (RFC 5322 section 2.2) and its folding rule.
#ifndef QELMAIL_HEADER_WRITER_H
#define QELMAIL_HEADER_WRITER_H

#include <cstddef>
#include <string>
#include <vector>

namespace qelmail {

// What stands between a piece of a field value and the piece before it.
// Tab stands where the classic part headers put one ("text/plain;\tname=..."); a fold replaces
// a space or a tab alike.
enum class Glue { None, Space, Comma, Tab };

// One unbreakable piece of a field value: an address, an encoded word, a token.
struct HeaderPiece {
    std::string text;
    Glue glue = Glue::None; // ignored for the first piece
    bool encodedWord = false;
};

// "Name: value", without a line end. The folding rule, the only one in composition:
// - a field whose whole line fits in 998 octets (RFC 5322 section 2.1.1) stays on one line;
// - otherwise it is folded (CR LF SP) at the glue between pieces: before a piece that would take the
//   line past 998 octets (counting the comma that stays behind it when one follows), and before
//   every encoded word that follows another, so that the lines holding encoded words stay short
//   (RFC 2047 section 2). A comma stays at the end of the line it ends; a space becomes the fold.
// A single piece longer than a line cannot be folded; callers keep pieces shorter than that, and
// header_fits() says whether they did. `separator` stands between the name and the value: ": " as
// RFC 5322 writes fields, ":" for the classic part headers ("Content-Disposition:attachment").
//
// A FoldStyle changes two things, for the modern layout: the width (78 characters, the length RFC
// 5322 section 2.1.1 recommends, in place of 998, and then encoded words fold only where the width
// asks) and the comma glue (", " between addresses).
struct FoldStyle {
    std::size_t width = 998;
    const char* comma = ",";
};
std::string header_field(const std::string& name, const std::vector<HeaderPiece>& pieces,
                         const char* separator = ": ", const FoldStyle& style = FoldStyle());

// True when no line of the composed field passes 998 octets.
bool header_fits(const std::string& field);

// A text as pieces split at its spaces, so that the writer may fold at any of them; joined again
// they are the text itself.
std::vector<HeaderPiece> word_pieces(const std::string& text);

// The pieces of a text as encoded words in `charset`: one word when "Name: " plus the word fits on
// a line (`used` octets of it already taken), else words of at most 75 characters that split only
// between whole characters (see folded_encoded_words).
std::vector<HeaderPiece> encoded_word_pieces(const std::string& charset, const std::string& text,
                                             std::size_t used);

} // namespace qelmail

#endif
