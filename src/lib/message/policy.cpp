// The two layouts as policy values, and the folding and text rendering they choose between.
#include "message/policy.h"

#include "message/address.h"
#include "message/mime_parameter.h"
#include "text/base64.h"
#include "text/mail_text.h"

#include <utility>

namespace qelmail {

namespace {

// The modern layout's version, written in User-Agent where the classic X-Mailer would stand.
const char kUserAgent[] = "qelmail/" QELMAIL_VERSION;

// Encoded words longer than `longest` (an address's display name is written as one word when it
// fits a 998-octet line) split into words of at most 75 that hold whole characters.
std::vector<HeaderPiece> short_words(const std::vector<HeaderPiece>& pieces, const std::string& charset,
                                     std::size_t longest)
{
    std::vector<HeaderPiece> out;
    const std::string prefix = "=?" + charset + "?B?";
    for (const HeaderPiece& piece : pieces) {
        const std::string& t = piece.text;
        if (!piece.encodedWord || t.size() <= longest || t.compare(0, prefix.size(), prefix) != 0 ||
            t.compare(t.size() - 2, 2, "?=") != 0) {
            out.push_back(piece);
            continue;
        }
        const std::string text = base64_decode(t.substr(prefix.size(), t.size() - prefix.size() - 2));
        Glue glue = piece.glue;
        for (std::string& word : split_encoded_words(charset, text)) {
            out.push_back({std::move(word), glue, true});
            glue = Glue::Space;
        }
    }
    return out;
}

// Whether short_words would change anything: most fields hold no encoded word at all.
bool has_long_encoded_word(const std::vector<HeaderPiece>& pieces, std::size_t longest)
{
    for (const HeaderPiece& piece : pieces)
        if (piece.encodedWord && piece.text.size() > longest)
            return true;
    return false;
}

// A word of a display name that may stand as it is in a phrase (RFC 5322 section 3.2.5): an atom.
// Anything else ('<', '@', ',', '"', a comment) would change what the address field says.
bool is_atom(const std::string& word)
{
    for (const char c : word)
        if (!is_atext(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// An unstructured text (RFC 5322 section 3.2.5), or with `name` the phrase of a display name:
// ASCII words as they are (atoms in a name), each run of words that need encoding (8-bit bytes, a
// word that looks like an encoded word, one too long for a line, in a name one that is no atom) as
// encoded words of at most 75 characters; the spaces inside a run go into its words, since
// readers drop white space between adjacent encoded words (RFC 2047 section 6.2).
std::vector<HeaderPiece> phrase_pieces(const std::string& charset, const std::string& text, std::size_t used,
                                       bool name)
{
    const std::vector<HeaderPiece> words = word_pieces(text);
    auto needs = [name](const std::string& w) {
        return has_8bit_byte(w) || w.find("=?") != std::string::npos || w.size() > 900 || (name && !is_atom(w));
    };
    std::vector<HeaderPiece> pieces;
    for (std::size_t i = 0; i < words.size();) {
        if (!needs(words[i].text)) {
            pieces.push_back({words[i].text, pieces.empty() ? Glue::None : Glue::Space, false});
            ++i;
            continue;
        }
        std::string run = words[i].text;
        std::size_t end = i + 1;
        // Plain words between two that need encoding join the run: fewer, fuller words.
        while (end < words.size()) {
            std::size_t next = end;
            while (next < words.size() && !needs(words[next].text) && next - end < 2)
                ++next;
            if (next >= words.size() || !needs(words[next].text))
                break;
            for (std::size_t k = end; k <= next; ++k)
                run += " " + words[k].text;
            end = next + 1;
        }
        // Words of at most 75 characters, the first one short enough to share its line.
        const std::size_t line = pieces.empty() ? used : 0;
        const std::size_t first = line + kMaxEncodedWord + 1 > 78 && line < 60 ? 78 - line : kMaxEncodedWord;
        std::vector<HeaderPiece> encoded;
        for (std::string& w : split_encoded_words(charset, run, first))
            encoded.push_back({std::move(w), Glue::Space, true});
        encoded.front().glue = pieces.empty() ? Glue::None : Glue::Space;
        pieces.insert(pieces.end(), encoded.begin(), encoded.end());
        i = end;
    }
    return pieces;
}

} // namespace

MessagePolicy MessagePolicy::Classic() noexcept { return MessagePolicy(); }

// Header values plain where they can be, encoded words (at most 75 characters) only where needed,
// lines folded at 78 (RFC 5322 section 2.1.1) with ", " between addresses; only the lines that
// carry something; the modern body.
MessagePolicy MessagePolicy::Modern() noexcept
{
    MessagePolicy p;
    p.fold = FoldStyle{78, ", "};
    p.maxEncodedWord = kMaxEncodedWord;
    p.subject = TextForm::Phrase;
    p.senderName = TextForm::DisplayName;
    p.unstructured = TextForm::Phrase;
    p.replyToSender = false;
    p.toWhenEmpty = false;
    p.standardHeadersByDefault = true;
    p.userAgent = kUserAgent;
    p.threads = true;
    p.mimeVersionName = "MIME-Version";
    p.body = BodyLayout::PartTree;
    p.inlineImages = true;
    return p;
}

std::string MessagePolicy::Fold(const std::string& name, const std::vector<HeaderPiece>& pieces,
                                const std::string& charset, const char* separator) const
{
    if (maxEncodedWord > 0 && has_long_encoded_word(pieces, maxEncodedWord))
        return header_field(name, short_words(pieces, charset, maxEncodedWord), separator, fold);
    return header_field(name, pieces, separator, fold);
}

bool writes_as_given(TextForm form) { return form != TextForm::EncodedWords; }

std::vector<HeaderPiece> text_pieces(TextForm form, const std::string& charset, const std::string& text,
                                     std::size_t used, std::size_t following)
{
    switch (form) {
    case TextForm::EncodedWords:
        return encoded_word_pieces(charset, text, used + following);
    case TextForm::Words:
        if (has_8bit_byte(text))
            return encoded_word_pieces(charset, text, used + following);
        return word_pieces(text);
    case TextForm::Phrase:
        break;
    case TextForm::DisplayName:
        if (is_printable_ascii(text) && text.find("=?") == std::string::npos)
            return {{header_display_name(text, charset), Glue::None, false}};
        break;
    }
    return phrase_pieces(charset, text, used, form == TextForm::DisplayName);
}

} // namespace qelmail
