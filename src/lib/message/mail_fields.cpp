// The parsed model of a mail and the one validate() over it.
#include "message/mail_fields.h"

#include "message/dsn.h"
#include "text/ascii.h"
#include "text/charset.h"
#include "text/mail_text.h"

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

bool is_own_field(const std::string& name)
{
    for (const char* own : kOwnFields)
        if (same_ignoring_case(name, own))
            return true;
    return starts_with_nocase(name, "Content-");
}

// "" when `name: value` can be written as a header line, else why not.
std::string header_error(const std::string& what, const std::string& name, const std::string& value)
{
    if (has_control_byte(value))
        return what + " " + quote_for_error(value) + " contains a control character";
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

AddressText::AddressText(const std::string& given) : text(given)
{
    unsafe = has_unsafe_control(text);
    parsed = parse_address_list(text, list, error);
}

SenderText::SenderText(const std::string& given) : text(given)
{
    unsafe = has_unsafe_control(text);
    parsed = !text.empty() && parse_mailbox(text, mailbox, error);
}

std::string SenderText::AddrSpec() const { return parsed ? addr_spec(mailbox) : text; }

std::string validate(const MailFields& f, const ServerFields& server, Rules rules)
{
    std::string error = charset_label_error(f.charset);
    if (error.empty() && !f.sender.text.empty())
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
    return error;
}

std::string charset_error(const MailFields& f)
{
    std::vector<std::pair<std::string, const std::string*>> fields;
    if (f.hasSubject)
        fields.emplace_back("subject", &f.subject);
    fields.emplace_back("display name", &f.sendName);
    fields.emplace_back("HTML body", &f.body);
    fields.emplace_back("text body", &f.text);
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

void file_name_of(const std::string& path, std::string& name)
{
    std::size_t at = path.rfind('/');
    if (at == std::string::npos)
        at = path.rfind('\\');
    if (at != std::string::npos)
        name = path.substr(at + 1);
}

void extension_of(const std::string& path, std::string& extension)
{
    const std::size_t at = path.rfind('.');
    if (at != std::string::npos)
        extension = path.substr(at + 1);
}

std::string part_name(const std::string& path)
{
    std::string name = path;
    file_name_of(path, name);
    return name;
}

std::string part_extension(const std::string& name)
{
    std::string extension;
    extension_of(name, extension);
    return extension;
}

} // namespace qelmail
