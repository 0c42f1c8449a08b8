// The modern body: no multipart around a lone body, else multipart/mixed( multipart/alternative(
// text/plain, multipart/related( text/html, inline images ) ), attachments ) with the levels that
// would hold one part left out; one boundary per multipart, made from the Message-ID and Date (or
// at random); text parts 7bit, quoted-printable or Base64, whichever fits and is smaller;
// attachment names as RFC 2231 parameters with an RFC 2047 name= for older readers.
#include "message/composer_core.h"

#include "message/boundary.h"
#include "message/mime_parameter.h"
#include "text/mail_text.h"
#include "text/quoted_printable.h"

namespace qelmail {

namespace {

struct Node {
    enum class Kind { Text, Multipart, File } kind = Kind::Text;
    std::string subtype;               // "plain", "html"; or "mixed", "alternative", "related"
    const std::string* text = nullptr; // Text
    const Attachment* file = nullptr;  // File
    bool inlineImage = false;
    std::string boundary; // Multipart
    std::vector<Node> children;
};

Node text_node(const char* subtype, const std::string& content)
{
    Node n;
    n.subtype = subtype;
    n.text = &content;
    return n;
}

Node file_node(const Attachment& a, bool inlineImage)
{
    Node n;
    n.kind = Node::Kind::File;
    n.file = &a;
    n.inlineImage = inlineImage;
    return n;
}

// A multipart of the children, or the one child itself unless `keep`.
Node multipart_node(const char* subtype, std::vector<Node> children, bool keep = false)
{
    if (children.size() == 1 && !keep)
        return children.front();
    Node n;
    n.kind = Node::Kind::Multipart;
    n.subtype = subtype;
    n.children = std::move(children);
    return n;
}

// Parameters of a part header as pieces: "type;" then each parameter, a ';' after every one but
// the last, folded between them.
void append_parameters(std::vector<HeaderPiece>& pieces, const std::vector<std::string>& parameters)
{
    for (const std::string& parameter : parameters) {
        pieces.back().text += ';';
        pieces.push_back({parameter, Glue::Space, false});
    }
}

class ModernBody {
public:
    explicit ModernBody(Composer& composer) : c(composer), f(composer.Fields()) {}
    void Write();

private:
    Node BodyTree() const;
    bool ChooseBoundaries(Node& node, const std::string& seed, unsigned& counter);
    void WriteNode(const Node& node, bool topLevel);
    void TextPart(const std::string& subtype, const std::string& content, bool topLevel);
    void AttachmentPart(const Attachment& attachment, bool inlineImage);
    std::vector<HeaderPiece> TypePieces(const std::string& type, const std::string& name,
                                        const std::string& charset) const;

    Composer& c;
    const MailFields& f;
};

// The boundaries come from the Message-ID and Date, so those are made first, and the header
// section is written only once every boundary is there.
void ModernBody::Write()
{
    std::string date, id;
    c.DateAndId(date, id);
    if (c.Failed())
        return;
    Node root = BodyTree();
    unsigned counter = 0;
    if (!ChooseBoundaries(root, id.empty() ? std::string() : id + ' ' + date, counter))
        return;
    c.HeaderSection();
    WriteNode(root, true);
}

Node ModernBody::BodyTree() const
{
    std::vector<Node> main;
    if (f.hasText)
        main.push_back(text_node("plain", f.text));
    if (f.hasBody) {
        std::vector<Node> related{text_node("html", f.body)};
        for (const Attachment& image : f.inlineImages)
            related.push_back(file_node(image, true));
        main.push_back(multipart_node("related", std::move(related)));
    }
    std::vector<Node> mixed;
    if (!main.empty())
        mixed.push_back(multipart_node("alternative", std::move(main)));
    if (!f.hasBody)
        for (const Attachment& image : f.inlineImages)
            mixed.push_back(file_node(image, true));
    for (const Attachment& a : f.attachments)
        mixed.push_back(file_node(a, false));
    if (mixed.empty())
        mixed.push_back(text_node("plain", f.text)); // no content at all: an empty text part
    // An attachment stays in a multipart/mixed of its own: readers list the parts of one as
    // attachments, and would show a lone attachment as the message itself.
    const bool attachmentOnly = mixed.front().kind == Node::Kind::File;
    return multipart_node("mixed", std::move(mixed), attachmentOnly);
}

// A boundary for every multipart, none of which occurs in a body that may go as 7bit
// (quoted-printable and Base64 never hold "=_"): made from the Message-ID and Date (see
// boundary_from), or random when the mail has no Message-ID.
bool ModernBody::ChooseBoundaries(Node& node, const std::string& seed, unsigned& counter)
{
    if (node.kind != Node::Kind::Multipart)
        return true;
    for (int tries = 0; tries < 8 && node.boundary.empty(); ++tries) {
        const std::string b = seed.empty() ? new_boundary() : boundary_from(seed, counter++);
        if (b.empty())
            break;
        if (boundary_fits(b, f.text) && boundary_fits(b, f.body))
            node.boundary = b;
    }
    if (node.boundary.empty()) {
        c.Refuse(Composition::Status::NoRandom, "no random source for the MIME boundary, so the mail is not sent");
        return false;
    }
    for (Node& child : node.children)
        if (!ChooseBoundaries(child, seed, counter))
            return false;
    return true;
}

// One entity: its header fields (each after the CR LF that ends the line before), the empty line,
// its body. A multipart's parts each end with the CR LF that belongs to the delimiter after them.
void ModernBody::WriteNode(const Node& node, bool topLevel)
{
    if (c.Failed())
        return;
    switch (node.kind) {
    case Node::Kind::Text:
        return TextPart(node.subtype, *node.text, topLevel);
    case Node::Kind::File:
        return AttachmentPart(*node.file, node.inlineImage);
    case Node::Kind::Multipart:
        break;
    }
    c.Field("Content-Type", {{"multipart/" + node.subtype + ";", Glue::None, false},
                             {"boundary=\"" + node.boundary + "\"", Glue::Space, false}});
    c.Text("\r\n\r\n");
    for (const Node& child : node.children) {
        c.Text("--" + node.boundary);
        WriteNode(child, false);
        c.Text("\r\n");
    }
    c.Text("--" + node.boundary + "--\r\n");
}

void ModernBody::TextPart(const std::string& subtype, const std::string& content, bool topLevel)
{
    const std::string body = to_crlf(content);
    const bool endsWithLine = body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0;
    TextEncoding encoding = choose_text_encoding(body, "");
    // A lone body whose last line has no line end would gain one as 7bit (a message ends with
    // CR LF); quoted-printable ends it with a soft line break, so the text reads back exactly.
    if (topLevel && encoding == TextEncoding::SevenBit && !body.empty() && !endsWithLine)
        encoding = TextEncoding::QuotedPrintable;
    const std::string charset = is_mime_token(f.charset) ? f.charset : "\"" + f.charset + "\"";
    c.Field("Content-Type", {{"text/" + subtype + ";", Glue::None, false}, {"charset=" + charset, Glue::Space, false}});
    c.Field("Content-Transfer-Encoding", {{text_encoding_name(encoding), Glue::None, false}});
    c.Text("\r\n\r\n");
    switch (encoding) {
    case TextEncoding::SevenBit:
        c.Text(body);
        return;
    case TextEncoding::QuotedPrintable:
        c.Text(qp_encode(body));
        if (topLevel && !endsWithLine)
            c.Text("=\r\n"); // a soft line break: the text ends where it does
        return;
    case TextEncoding::Base64:
        c.Base64(body);
        return;
    }
}

// The Content-Type of an attachment part: the type, a charset for text, the name: plain when
// ASCII, else in the RFC 2047 form that readers older than RFC 2231 decode.
std::vector<HeaderPiece> ModernBody::TypePieces(const std::string& type, const std::string& name,
                                                const std::string& charset) const
{
    std::vector<HeaderPiece> pieces{{type, Glue::None, false}};
    std::vector<std::string> parameters;
    if (!charset.empty())
        parameters.push_back("charset=" + charset);
    if (is_printable_ascii(name))
        for (const std::string& p : mime_parameter("name", name, f.charset))
            parameters.push_back(p);
    append_parameters(pieces, parameters);
    if (!is_printable_ascii(name)) {
        pieces.back().text += ';';
        for (const std::string& word : mime_parameter_encoded_words("name", name, f.charset))
            pieces.push_back({word, Glue::Space, false});
    }
    return pieces;
}

void ModernBody::AttachmentPart(const Attachment& attachment, bool inlineImage)
{
    const std::string name = part_name(attachment.path);
    std::string type = c.TypeText(name);
    if (!type.empty() && type.back() == ';')
        type.pop_back();
    const bool text = type.compare(0, 5, "text/") == 0;
    std::string read;
    if (text && !attachment.inMemory && !c.ReadWhole(attachment.path, read))
        read.clear(); // noted as unreadable: the part keeps its header and no content
    const std::string& content = attachment.inMemory ? attachment.data : read;

    c.Field("Content-Type", TypePieces(type, name, text ? text_charset(content, f.charset) : ""));
    std::vector<HeaderPiece> disposition{{inlineImage ? "inline" : "attachment", Glue::None, false}};
    append_parameters(disposition, mime_parameter("filename", name, f.charset));
    c.Field("Content-Disposition", disposition);
    if (inlineImage)
        c.Field("Content-ID", {{"<" + attachment.contentId + ">", Glue::None, false}});
    if (!attachment.inMemory && !text)
        return c.FilePart(attachment);
    c.Field("Content-Transfer-Encoding", {{"base64", Glue::None, false}});
    c.Text("\r\n\r\n");
    c.Base64(content);
}

} // namespace

void write_modern_message(Composer& composer) { ModernBody(composer).Write(); }

} // namespace qelmail
