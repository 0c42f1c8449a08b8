#include "message/header_writer.h"

#include "text/mail_text.h"

namespace qelmail {

namespace {

std::size_t glue_size(Glue glue) { return glue == Glue::None ? 0 : 1; }

const char* glue_text(Glue glue) { return glue == Glue::Comma ? "," : glue == Glue::Space ? " " : ""; }

} // namespace

std::string header_field(const std::string& name, const std::vector<HeaderPiece>& pieces)
{
    std::string field = name + ": ";
    std::size_t whole = field.size();
    for (std::size_t i = 0; i < pieces.size(); ++i)
        whole += (i ? glue_size(pieces[i].glue) : 0) + pieces[i].text.size();
    const bool oneLine = whole <= kMaxLineOctets;

    std::size_t line = field.size();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const HeaderPiece& piece = pieces[i];
        if (i) {
            const std::size_t trailing = i + 1 < pieces.size() && pieces[i + 1].glue == Glue::Comma ? 1 : 0;
            const bool fold = !oneLine && ((piece.encodedWord && pieces[i - 1].encodedWord) ||
                                           line + glue_size(piece.glue) + piece.text.size() + trailing >
                                               kMaxLineOctets);
            if (fold) {
                if (piece.glue == Glue::Comma)
                    field += ',';
                field += "\r\n ";
                line = 1;
            } else {
                field += glue_text(piece.glue);
                line += glue_size(piece.glue);
            }
        }
        field += piece.text;
        line += piece.text.size();
    }
    return field;
}

std::vector<HeaderPiece> encoded_word_pieces(const std::string& charset, const std::string& text,
                                             std::size_t used)
{
    std::vector<HeaderPiece> pieces;
    std::string word = encoded_word(charset, text);
    // `used` matters only for this choice; the split below does not take it into account. The glue
    // of the first split word is ignored by header_field.
    if (used + word.size() <= kMaxLineOctets) {
        pieces.push_back({std::move(word), Glue::None, true});
        return pieces;
    }
    for (std::string& w : split_encoded_words(charset, text))
        pieces.push_back({std::move(w), Glue::Space, true});
    return pieces;
}

} // namespace qelmail
