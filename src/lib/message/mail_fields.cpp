// The parsed model of a mail and the one validate() over it.
#include "message/mail_fields.h"

#include "message/dsn.h"
#include "message/message_ids.h"
#include "text/ascii.h"
#include "text/charset.h"
#include "text/mail_text.h"

#include <cctype>
#include <cstring>

namespace qelmail {

namespace {

// RFC 2978 section 2.3: a charset name is at most 40 characters; a longer label would not leave an
// encoded word room for any text (RFC 2047 section 2).
constexpr std::size_t kMaxCharsetLabel = 40;

// Header fields the mail writes itself, which AddHeader therefore cannot add (compared without
// regard to case; every Content-* field as well).
const char* const kOwnFields[] = {"From", "To", "Cc", "Bcc", "Subject", "Date", "Message-ID", "MIME-Version",
                                  "Reply-To", "X-Mailer"};

// Prefix matching on "Content-" covers the whole family of part headers, so they need no entries
// in the table.
bool is_own_field(const std::string& name)
{
    for (const char* own : kOwnFields)
        if (same_ignoring_case(name, own))
            return true;
    return starts_with_nocase(name, "Content-");
}

// The one gate for a header value the user gives (subject, display name, added fields, X-Mailer
// text): no control character (CR, LF, NUL, TAB, ESC, BEL, DEL ...) is ever written into a header
// raw, where a line break would start a field or the body of the caller's choosing (RFC 5322
// section 2.2). Such a text is refused; only where the layout encodes the whole value in encoded
// words (the classic subject and display name) does it pass, encoded.
std::string header_value_error(const std::string& what, const std::string& value)
{
    return has_control_byte(value) ? what + " " + quote_for_error(value) + " contains a control character" : "";
}

// "" when `name: value` can be written as a header line, else why not.
std::string header_error(const std::string& what, const std::string& name, const std::string& value)
{
    const std::string gate = header_value_error(what, value);
    if (!gate.empty())
        return gate;
    if (has_8bit_byte(value))
        return "";
    // A word the header writer cannot fold must fit on a line of its own.
    std::size_t at = 0, room = kMaxLineOctets - name.size() - 2;
    for (;;) {
        const std::size_t space = value.find(' ', at);
        const std::size_t word = (space == std::string::npos ? value.size() : space) - at;
        if (word > room)
            return what + " " + quote_for_error(value.substr(at, 40)) + "... has a word longer than a header line";
        if (space == std::string::npos)
            return "";
        at = space + 1;
        room = kMaxLineOctets - 1;
    }
}

// In-Reply-To and References: Message-IDs, each given once (by its setter or an added header line,
// not both).
std::string thread_error(const MailFields& f)
{
    std::vector<std::string> ids;
    std::string error;
    // An empty result from the normaliser is the sign of a malformed ID, so an unset field has to
    // be told apart first.
    if (!f.inReplyTo.empty() && normalized_message_id(f.inReplyTo).empty())
        return "In-Reply-To " + quote_for_error(f.inReplyTo) + " is not a Message-ID of the form <id@host>";
    if (!f.references.empty() && !parse_message_id_list(f.references, ids, error))
        return "References: " + error;
    // In-Reply-To set alone also produces a References value (see references_value), so an added
    // References line clashes with either setter, while an added In-Reply-To line clashes only
    // with its own.
    for (const auto& header : f.headers)
        if ((!f.inReplyTo.empty() && same_ignoring_case(header.first, "In-Reply-To")) ||
            (!(f.references.empty() && f.inReplyTo.empty()) && same_ignoring_case(header.first, "References")))
            return "header " + quote_for_error(header.first) + " is given by its setter as well";
    return "";
}

// Every cid: reference of the HTML body names an inline image, and no two images share an ID.
std::string inline_images_error(const MailFields& f)
{
    for (std::size_t i = 0; i < f.inlineImages.size(); ++i) {
        const std::string& id = f.inlineImages[i].contentId;
        if (id.empty() || has_control_byte(id) || id.find_first_of(" <>\"\\") != std::string::npos || id.size() > 900)
            return "inline image Content-ID " + quote_for_error(id) + " is not usable (no spaces, <, >, quotes or backslashes)";
        // Comparing with the earlier images only is enough to find each pair once.
        for (std::size_t k = 0; k < i; ++k)
            if (f.inlineImages[k].contentId == id)
                return "two inline images have the Content-ID " + quote_for_error(id);
    }
    // The references come back URL-decoded and are compared byte for byte, so "cid:a%20b" would
    // need the ID "a b", which the check above refuses. An image that the body does not mention is
    // no error.
    for (const std::string& cid : cid_references(f.body)) {
        bool found = false;
        for (const Attachment& image : f.inlineImages)
            found = found || image.contentId == cid;
        if (!found)
            return "the HTML body refers to cid:" + cid + " but no inline image has that Content-ID";
    }
    return "";
}

// The token check comes first, so the cut text in the length message is known to be a MIME token.
std::string charset_label_error(const std::string& charset)
{
    if (!is_mime_token(charset))
        return "charset label " + quote_for_error(charset) + " is not a MIME token";
    if (charset.size() > kMaxCharsetLabel)
        return "charset label " + quote_for_error(charset.substr(0, 40)) + "... is longer than 40 characters";
    return "";
}

std::string headers_error(const MailFields& f)
{
    std::string error = f.hasSubject && writes_as_given(f.policy.subject) ? header_value_error("subject", f.subject) : "";
    if (error.empty() && writes_as_given(f.policy.senderName))
        error = header_value_error("display name", f.sendName);
    if (!error.empty())
        return error;
    for (const auto& header : f.headers) {
        const std::string& name = header.first;
        if (!is_field_name(name))
            return "header name " + quote_for_error(name) + " is not an RFC 5322 field name";
        if (is_own_field(name))
            return "header " + quote_for_error(name) + " is one the mail writes itself and cannot be added";
        const std::string error = header_error("header " + name + " value", name, header.second);
        if (!error.empty())
            return error;
    }
    return header_error("X-Mailer text", "X-Mailer", f.mailer);
}

// An address text's fault under the rules: any parser fault for sending, only an unsafe control
// byte for composition (which writes a text that is no address as it stands).
template <class Text>
std::string address_error(const char* what, const Text& t, Rules rules)
{
    const bool faulty = rules == Rules::Sending ? !t.parsed : t.unsafe;
    return faulty ? std::string(what) + " address " + t.error : "";
}

// The lists are checked in the order To, Cc, Bcc and the first fault ends the search, so one bad
// address hides those after it.
std::string lists_error(const MailFields& f, Rules rules)
{
    const struct {
        const char* what;
        const std::vector<AddressText>& list;
    } lists[] = {{"recipient", f.to}, {"Cc recipient", f.cc}, {"Bcc recipient", f.bcc}};
    for (const auto& l : lists)
        for (const AddressText& t : l.list) {
            std::string error = address_error(l.what, t, rules);
            if (!error.empty())
                return error;
        }
    return "";
}

} // namespace

// The text is kept even when parsing fails, because composition may still write it as it stands.
// The control-byte check is separate from the parse, so it holds its own verdict for the
// composition rules.
AddressText::AddressText(const std::string& given) : text(given)
{
    unsafe = has_unsafe_control(text);
    parsed = parse_address_list(text, list, error);
}

SenderText::SenderText(const std::string& given) : text(given)
{
    unsafe = has_unsafe_control(text);
    null = text == "<>";
    parsed = !text.empty() && !null && parse_mailbox(text, mailbox, error);
}

std::string SenderText::AddrSpec() const { return parsed ? addr_spec(mailbox) : text; }

std::string validate(const MailFields& f, const ServerFields& server, Rules rules)
{
    std::string error = charset_label_error(f.charset);
    if (error.empty() && !f.sender.text.empty() && !f.sender.null)
        error = address_error("sender", f.sender, rules);
    if (error.empty())
        error = lists_error(f, rules);
    if (error.empty() && !f.replyTo.text.empty())
        error = address_error("Reply-To", f.replyTo, rules);
    if (error.empty())
        error = headers_error(f);
    if (rules == Rules::Sending) {
        if (error.empty() && !server.host.empty())
            error = host_error(server.host);
        if (error.empty() && !server.port.empty())
            error = port_error(server.port);
    }
    if (error.empty() && !f.date.empty())
        error = date_error(f.date);
    if (error.empty() && !f.messageId.empty())
        error = message_id_error(f.messageId);
    if (error.empty() && rules == Rules::Sending)
        error = dsn_error(f.dsnNotify, f.dsnReturn, f.envelopeId);
    if (error.empty())
        error = thread_error(f);
    if (error.empty() && f.policy.inlineImages)
        error = inline_images_error(f);
    return error;
}

// A malformed ID gives an empty string here, the same result as an unset one; thread_error is what
// tells the two apart.
std::string in_reply_to_value(const MailFields& f) { return normalized_message_id(f.inReplyTo); }

// An explicit References text wins and In-Reply-To is then not added to it. The parse error is
// dropped here because thread_error reports it for the same text during validation.
std::vector<std::string> references_value(const MailFields& f)
{
    std::vector<std::string> ids;
    std::string error;
    if (!f.references.empty())
        parse_message_id_list(f.references, ids, error);
    else if (!f.inReplyTo.empty() && !in_reply_to_value(f).empty())
        ids.push_back(in_reply_to_value(f));
    return ids;
}

// A plain scan for "cid:", not an HTML parse. For src="cid:logo%2Dbig.png" the byte before the
// match is a quote, the name is read up to the closing quote, and %2D is decoded, giving
// "logo-big.png". Repeated references stay in the result.
std::vector<std::string> cid_references(const std::string& html)
{
    std::vector<std::string> ids;
    std::size_t at = 0;
    while ((at = html.find("cid:", at)) != std::string::npos) {
        // Only where a URL can start: after a quote, '(' or '='.
        const char before = at ? html[at - 1] : ' ';
        // Moving past the match before testing what stood in front keeps a rejected one, such as
        // "acid:", from being found again without end.
        at += 4;
        if (before != '"' && before != '\'' && before != '(' && before != '=')
            continue;
        std::string id;
        // The cast to unsigned keeps bytes above 127 in the name; with a signed char they would
        // compare below the space and end it early.
        while (at < html.size() && html[at] != '"' && html[at] != '\'' && html[at] != ')' && html[at] != '>' &&
               static_cast<unsigned char>(html[at]) > ' ') {
            const char c = html[at];
            // A '%' without two hex digits after it is kept as a plain character. The digit tests
            // also ensure that std::stoi below gets valid input and does not throw.
            if (c == '%' && at + 2 < html.size() && std::isxdigit(static_cast<unsigned char>(html[at + 1])) &&
                std::isxdigit(static_cast<unsigned char>(html[at + 2]))) {
                id += static_cast<char>(std::stoi(html.substr(at + 1, 2), nullptr, 16));
                at += 3;
            } else {
                id += c;
                ++at;
            }
        }
        if (!id.empty())
            ids.push_back(id);
    }
    return ids;
}

// Collects labelled pointers to the texts and reports the first that check_charset calls Invalid;
// any other result passes.
std::string charset_error(const MailFields& f)
{
    std::vector<std::pair<std::string, const std::string*>> fields;
    if (f.hasSubject)
        fields.emplace_back("subject", &f.subject);
    fields.emplace_back("display name", &f.sendName);
    fields.emplace_back("HTML body", &f.body);
    fields.emplace_back("text body", &f.text);
    // `fields` keeps pointers into `names`, so the vector is filled completely before the next
    // loop takes addresses; growing it afterwards could leave them dangling.
    std::vector<std::string> names;
    names.reserve(f.attachments.size());
    for (const Attachment& a : f.attachments)
        names.push_back(part_name(a.path));
    for (const std::string& name : names)
        fields.emplace_back("attachment name " + quote_for_error(name), &name);
    for (const auto& header : f.headers)
        fields.emplace_back("header " + header.first, &header.second);
    fields.emplace_back("X-Mailer text", &f.mailer);
    for (const auto& field : fields)
        if (check_charset(f.charset, *field.second) == CharsetCheck::Invalid)
            return field.first + " is not valid in charset " + quote_for_error(f.charset);
    return "";
}

// One address can carry several mailboxes, and all of them are added. Texts that did not parse are
// skipped without an error, and a mailbox listed twice stays twice.
std::vector<Mailbox> envelope_recipients(const MailFields& f)
{
    std::vector<Mailbox> all;
    for (const std::vector<AddressText>* texts : {&f.to, &f.cc, &f.bcc})
        for (const AddressText& t : *texts)
            if (t.parsed)
                for (const Address& address : t.list)
                    all.insert(all.end(), address.mailboxes.begin(), address.mailboxes.end());
    return all;
}

// A backslash counts as a separator only when the path has no '/': "C:\dir\a.txt" gives "a.txt",
// but "dir/a\b" gives "a\b". A path that ends in its separator sets an empty name.
void file_name_of(const std::string& path, std::string& name)
{
    std::size_t at = path.rfind('/');
    if (at == std::string::npos)
        at = path.rfind('\\');
    if (at != std::string::npos)
        name = path.substr(at + 1);
}

// The last dot decides: "archive.tar.gz" gives "gz", and a name ending in a dot sets an empty
// extension.
void extension_of(const std::string& path, std::string& extension)
{
    const std::size_t at = path.rfind('.');
    if (at != std::string::npos)
        extension = path.substr(at + 1);
}

// Starting from the whole path supplies the result for a path without a separator, since
// file_name_of then leaves its output untouched.
std::string part_name(const std::string& path)
{
    std::string name = path;
    file_name_of(path, name);
    return name;
}

// Expects a bare name such as part_name returns. Given a whole path, a dot in a directory would
// count: "a.d/file" would yield "d/file". A name without a dot gives an empty string.
std::string part_extension(const std::string& name)
{
    std::string extension;
    extension_of(name, extension);
    return extension;
}

} // namespace qelmail
