// A message layout as a value, as Python's email has policy objects: how the header values are
// rendered and folded and how the body is laid out. The composer asks its policy at each choice and
// keeps no layout of its own. The classic layout (the original mail, byte for byte) and the modern
// one are two values of it; a variant is a copy with a member changed (Python's clone()). The
// values hold no allocated text, so choosing one never fails.
#ifndef QELMAIL_POLICY_H
#define QELMAIL_POLICY_H

#include "message/header_writer.h"

#include <cstddef>
#include <string>
#include <vector>

namespace qelmail {

// The X-Mailer text of the classic mail, the class's default; the modern layout writes User-Agent
// in its place.
constexpr const char kClassicMailerText[] = "Skorvan (v3.02) Professional";

// How a text given for a header field (a subject, a display name, an added field's value) becomes
// the pieces of the field's value.
enum class TextForm {
    EncodedWords, // all of it as encoded words in the mail's charset (RFC 2047)
    Words,        // its words as they are; a text with a byte above 0x7F all as encoded words
    Phrase,       // its words as they are, only the runs that need it (8-bit, "=?", overlong) encoded
    DisplayName,  // atoms or a quoted-string when printable ASCII without "=?", else a Phrase
};

// The body: the classic multipart/mixed with fixed boundaries and a preamble, or the modern tree of
// parts with random boundaries (composer.h says which parts go where).
enum class BodyLayout { ClassicMixed, PartTree };

struct MessagePolicy {
    // --- Header fields.
    FoldStyle fold;                 // the width lines fold at and the glue between addresses
    std::size_t maxEncodedWord = 0; // longer encoded words are split (RFC 2047 section 2: 75); 0: never
    TextForm subject = TextForm::EncodedWords;
    TextForm senderName = TextForm::EncodedWords; // the name given by SetSendName
    TextForm unstructured = TextForm::Words;      // the X-Mailer text and added fields
    bool replyToSender = true;              // with no Reply-To given, one naming the sender
    bool toWhenEmpty = true;                // a To line even with no To address
    bool standardHeadersByDefault = false;  // Date and Message-ID unless told otherwise
    const char* userAgent = "";             // non-empty: a User-Agent line in place of the default X-Mailer
    bool threads = false;                   // In-Reply-To and References are written
    const char* mimeVersionName = "Mime-Version";

    // --- The body.
    BodyLayout body = BodyLayout::ClassicMixed;
    bool inlineImages = false; // inline images are written (in multipart/related)
    // Of the classic body: the multipart/mixed boundary; that of the multipart/alternative holding
    // a text and an HTML body (not an extension of the first, so that no reader takes one for the
    // other); the preamble; what stands between the name and the value of an attachment part's
    // Content-Disposition and Content-Transfer-Encoding lines (the classic mail writes no space).
    const char* boundary = "simple boundary";
    const char* alternativeBoundary = "alternative boundary";
    const char* preamble = "This is a multi-part message in MIME format.";
    const char* attachmentSeparator = ":";

    // The classic layout (the defaults above) and the modern one.
    static MessagePolicy Classic() noexcept;
    static MessagePolicy Modern() noexcept;

    // Python's policy.fold(): the whole field "Name: value" (no line end) folded as this policy
    // folds, encoded words longer than maxEncodedWord split first. `separator` stands between the
    // name and the value.
    std::string Fold(const std::string& name, const std::vector<HeaderPiece>& pieces, const std::string& charset,
                     const char* separator = ": ") const;
};

// True when a text in `form` may be written as given (every form but EncodedWords), so that a
// control character in it would reach the header raw: validate() refuses such a text first.
bool writes_as_given(TextForm form);

// The pieces of `text` in `form` in the mail's charset, `used` octets of the first line taken and
// `following` octets (an address after a name) to stay on the same line as a lone encoded word.
std::vector<HeaderPiece> text_pieces(TextForm form, const std::string& charset, const std::string& text,
                                     std::size_t used, std::size_t following = 0);

} // namespace qelmail

#endif
