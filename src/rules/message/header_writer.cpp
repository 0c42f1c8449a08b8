#include "message/header_writer.h"

#include "text/mail_text.h"

namespace qelmail {

namespace {

const char* glue_text(Glue glue, const FoldStyle& style)
{
    return glue == Glue::Comma ? style.comma : glue == Glue::Space ? " " : glue == Glue::Tab ? "\t" : "";
}

std::size_t glue_size(Glue glue, const FoldStyle& style) { return std::char_traits<char>::length(glue_text(glue, style)); }

} // namespace

std::string header_field(const std::string& name, const std::vector<HeaderPiece>& pieces, const char* separator,
                         const FoldStyle& style)
{
    std::string field = name + separator;
    std::size_t whole = field.size();
    for (std::size_t i = 0; i < pieces.size(); ++i)
        whole += (i ? glue_size(pieces[i].glue, style) : 0) + pieces[i].text.size();
    const std::size_t width = style.width;
    const bool oneLine = whole <= width;
    field.reserve(oneLine ? whole : whole + whole / 16 + 8); // a fold adds CR LF and keeps its comma
    const bool foldWords = width >= kMaxLineOctets; // the classic rule: every encoded word on its line

    std::size_t line = field.size();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const HeaderPiece& piece = pieces[i];
        if (i) {
            const std::size_t trailing = i + 1 < pieces.size() && pieces[i + 1].glue == Glue::Comma ? 1 : 0;
            const bool fold = !oneLine && ((foldWords && piece.encodedWord && pieces[i - 1].encodedWord) ||
                                           line + glue_size(piece.glue, style) + piece.text.size() + trailing >
                                               width);
            if (fold) {
                if (piece.glue == Glue::Comma)
                    field += ',';
                field += "\r\n ";
                line = 1;
            } else {
                field += glue_text(piece.glue, style);
                line += glue_size(piece.glue, style);
            }
        }
        field += piece.text;
        line += piece.text.size();
    }
    return field;
}

bool header_fits(const std::string& field)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = field.find("\r\n", start);
        if ((end == std::string::npos ? field.size() : end) - start > kMaxLineOctets)
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 2;
    }
}

std::vector<HeaderPiece> word_pieces(const std::string& text)
{
    std::vector<HeaderPiece> pieces;
    std::size_t at = 0;
    for (;;) {
        const std::size_t space = text.find(' ', at);
        pieces.push_back({text.substr(at, space - at), pieces.empty() ? Glue::None : Glue::Space, false});
        if (space == std::string::npos)
            return pieces;
        at = space + 1;
    }
}

std::vector<HeaderPiece> encoded_word_pieces(const std::string& charset, const std::string& text,
                                             std::size_t used)
{
    std::vector<HeaderPiece> pieces;
    std::string word = encoded_word(charset, text);
    if (used + word.size() <= kMaxLineOctets) {
        pieces.push_back({std::move(word), Glue::None, true});
        return pieces;
    }
    for (std::string& w : split_encoded_words(charset, text))
        pieces.push_back({std::move(w), Glue::Space, true});
    return pieces;
}

} // namespace qelmail
