// The parsed model of one mail: what the setters of the mail class store, each address text parsed
// once when it is given, and the one validate() that owns every rule a field must follow. The
// composer, the envelope and the checks read this model; nothing parses an address text again.
#ifndef QELMAIL_MAIL_FIELDS_H
#define QELMAIL_MAIL_FIELDS_H

#include "message/address.h"
#include "message/policy.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qelmail {

// One address text as the caller gave it and what the parser made of it.
struct AddressText {
    std::string text;
    bool parsed = false;
    AddressList list;  // when parsed
    std::string error; // the parser's reason ("\"text\" has no \"@\"") when not
    bool unsafe = false; // a control byte that could end a header line or an SMTP command early

    AddressText() = default;
    explicit AddressText(const std::string& given);
};

// The sender: one mailbox, or (when the text is not one) the text alone.
struct SenderText {
    std::string text; // empty: no sender
    bool parsed = false;
    // "<>": the null reverse-path of a delivery status notification (RFC 5321 section 4.5.5),
    // MAIL FROM:<>, for a finished message that carries its own From field.
    bool null = false;
    Mailbox mailbox;
    std::string error;
    bool unsafe = false;

    SenderText() = default;
    explicit SenderText(const std::string& given);
    // The addr-spec as the header and the Message-ID carry it; the text itself when it is not a
    // mailbox.
    std::string AddrSpec() const;
};

// One attachment: a file read when composing, or bytes given with their name.
struct Attachment {
    std::string path; // the file, or the name given for bytes from memory (read like a path)
    std::string data;
    bool inMemory = false;
    std::string contentId; // an inline image's Content-ID, without its angle brackets
};

struct MailFields {
    std::string charset;
    SenderText sender;
    std::string sendName; // the display name given by SetSendName; empty: none
    std::vector<AddressText> to, cc, bcc;
    AddressText replyTo; // empty text: the sender's address
    bool hasSubject = false;
    std::string subject;
    bool hasBody = false, hasText = false;
    std::string body; // HTML
    std::string text; // plain text
    std::vector<std::pair<std::string, std::string>> headers;
    std::string mailer;
    std::vector<Attachment> attachments;
    std::string mediaTypesFile;
    bool standardHeaders = false;
    bool standardHeadersGiven = false; // the modern format writes them unless told not to
    std::string date, messageId; // empty: generated with the standard headers
    std::string dsnNotify, dsnReturn, envelopeId;

    // The layout the mail is composed in (as a Python email message carries its policy); and what
    // only a layout with inline images and threads writes.
    MessagePolicy policy;
    std::vector<Attachment> inlineImages; // shown by the HTML body through cid: references
    std::string inReplyTo;                // as given; checked as a Message-ID
    std::string references;               // as given: Message-IDs separated by white space
    // validate() with the sending rules found nothing since the fields (or the server) last
    // changed: the façade sets it and clears it with every change, so that a mail is checked once
    // however often it is checked, composed and sent.
    bool checked = false;
};

// The In-Reply-To and References values as the header gets them: each ID normalised to "<id@host>";
// with In-Reply-To alone, References is that ID (RFC 5322 section 3.6.4). Empty when not set.
std::string in_reply_to_value(const MailFields& fields);
std::vector<std::string> references_value(const MailFields& fields);

// The cid: references of an HTML body ("cid:logo.png" gives "logo.png"), URL-decoded, in order.
std::vector<std::string> cid_references(const std::string& html);

// The server fields the same rules cover: the host and port as given.
struct ServerFields {
    const std::string& host;
    const std::string& port;
};

// Which rules: everything a mail must follow to be sent, or only those composition enforces by
// itself (whatever could end a header line early or add one: control bytes in addresses, the
// charset label, added header lines, Date and Message-ID).
enum class Rules { Sending, Composition };

// "" when the fields follow the rules, else the first fault in one line naming the field and
// quoting its text. May throw std::bad_alloc.
std::string validate(const MailFields& fields, const ServerFields& server, Rules rules);

// "" when the texts that reach the message (subject, display name, bodies, attachment names, 8-bit
// header values) are valid in the charset as iconv reads it, else the first field that is not.
std::string charset_error(const MailFields& fields);

// Every mailbox of the To, Cc and Bcc texts that parsed, in order.
std::vector<Mailbox> envelope_recipients(const MailFields& fields);

// An attachment's part name and extension from its own path alone: the name is the last component
// (the whole path when it has no separator), the extension what follows the last '.' of the name.
std::string part_name(const std::string& path);
std::string part_extension(const std::string& name);
// The classic helpers over a path: `name` / `extension` keep what they held when the path has no
// separator / no '.'.
void file_name_of(const std::string& path, std::string& name);
void extension_of(const std::string& path, std::string& extension);

} // namespace qelmail

#endif
