// Inside the composer: what the two body writers (classic_body.cpp, modern_body.cpp) share with
// the header section. The Composer holds the state of one composition (the plan, the outcome so
// far, Date and Message-ID once made, the attachments as measured) and its one way to write a
// header line, folded as the mail's policy folds.
#ifndef QELMAIL_COMPOSER_CORE_H
#define QELMAIL_COMPOSER_CORE_H

#include "message/composer.h"
#include "message/header_writer.h"
#include "message/media_types.h"

#include <string>
#include <vector>

namespace qelmail {

class Composer {
public:
    Composer(const MailFields& fields, MessagePlan& plan, const UnreadableSink& unreadable);
    Composition Run();

    const MailFields& Fields() const { return f; }
    const MessagePolicy& Policy() const { return f.policy; }
    bool Failed() const { return m_result.status != Composition::Status::Ok; }
    void Refuse(Composition::Status status, const std::string& error);

    // Bytes of the message, in order; nothing once the composition has failed.
    void Text(const std::string& text);
    void Base64(const std::string& bytes);
    // A header field through the policy's fold; `newLine`: the CR LF that ends the line before it
    // comes first. A piece that no fold can bring under 998 octets refuses the mail.
    void Field(const std::string& name, const std::vector<HeaderPiece>& pieces, const char* separator = ": ",
               bool newLine = true);
    // From through MIME-Version: the fields every layout writes, as the policy chooses them.
    void HeaderSection();
    // The caller's Date and Message-ID; with the standard headers on, generated ones for those not
    // given. Made once per composition.
    void DateAndId(std::string& date, std::string& id);

    // Attachments: a whole file read against the size limit; a file's Content-Transfer-Encoding
    // line (after `separator`), the empty line and its content as a piece of the plan; the
    // Content-Type text of a part name (with its closing ';').
    bool ReadWhole(const std::string& path, std::string& content);
    void FilePart(const Attachment& attachment, const char* separator = ": ");
    std::string TypeText(const std::string& name);

private:
    bool Folded(const std::string& name, const std::vector<HeaderPiece>& pieces, const char* separator,
                std::string& field);
    void FileContent(const std::string& path, const MeasuredFile& measured);
    bool SizeFitsUpfront();
    std::vector<HeaderPiece> FromPieces() const;
    std::vector<HeaderPiece> ListPieces(const std::vector<AddressText>& texts) const;
    std::vector<HeaderPiece> Unstructured(const std::string& name, const std::string& value) const;
    void StandardHeaders();
    void ThreadHeaders();
    void MailerHeader();
    const MeasuredFile* MeasuredAttachment(const Attachment& attachment) const;

    const MailFields& f;
    MessagePlan& m_plan;
    const UnreadableSink& m_unreadable;
    Composition m_result;
    bool m_haveDateAndId = false;
    std::string m_date;
    // The attachments (f.attachments) as SizeFitsUpfront found them, each stat'ed once.
    std::vector<MeasuredFile> m_measured;
    const unsigned m_user; // who reads the attachments
    MediaTypeChooser m_types;
};

// The charset parameter of a text attachment: none for 7-bit bytes (they read the same in any
// charset a reader assumes), utf-8 for valid UTF-8, else the mail's own charset.
std::string text_charset(const std::string& content, const std::string& mailCharset);

// The two bodies. Each writes the header section through the composer when it is ready to (the
// modern one first chooses its boundaries, which may fail), then its parts.
void write_classic_message(Composer& composer);
void write_modern_message(Composer& composer);

} // namespace qelmail

#endif
