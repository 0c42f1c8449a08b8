// Settings into a mail object, in one place for every mode: the composed mail's content, header
// lines, addresses and format, or a standing message's envelope; then the connection, the client
// certificate and the login, as far as the use needs them.
#include "delivery/mail_from_settings.h"

#include "delivery/delivery.h"
#include "inputs/dkim_key.h"
#include "inputs/inputs.h"
#include "qelmail/QelSmtpMail.h"
#include "message/media_types.h"
#include "message/message_ids.h"
#include "text/byte_size.h"
#include "settings/account.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qelmail {

namespace {

// The content of the mail: the demonstration mail when no content option was given.
Problem fill_content(CQelSmtpMail& mail, const Settings& s)
{
    if (!s.anyContent) {
        mail.SetSubject("LOVE");
        mail.SetBodyContent("Life is dear, but love is dear");
        mail.AddAttachment("./love.txt");
        return {};
    }
    if (s.subject)
        mail.SetSubject(*s.subject);
    if (s.body)
        mail.SetBodyContent(*s.body);
    std::string content;
    if (!s.bodyFile.empty()) {
        if (Problem p = read_body_source(s.bodyFile, "body", s.maxSize, content); !p.ok())
            return p;
        mail.SetBodyContent(content);
    }
    if (s.text)
        mail.SetTextContent(*s.text);
    if (!s.textFile.empty()) {
        if (Problem p = read_body_source(s.textFile, "text", s.maxSize, content); !p.ok())
            return p;
        mail.SetTextContent(content);
    }
    if (s.displayName)
        mail.SetSendName(*s.displayName);
    for (const std::string& path : s.attachments)
        mail.AddAttachment(path);
    for (const std::string& path : s.inlineImages)
        mail.AddInlineImage(path);
    // Mail with user content is written in the modern format; the demonstration mail keeps the
    // classic one.
    mail.SetModernFormat(true);
    mail.SetInReplyTo(s.inReplyTo);
    mail.SetReferences(s.references);
    return {};
}

// Why find_in_mime_types_file refused a file, as the end of the line that names it.
std::string media_types_problem(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return std::string(": ") + std::strerror(errno);
    if (!S_ISREG(st.st_mode))
        return ": it is not a regular file";
    if (static_cast<std::uint64_t>(st.st_size) > kMaxMimeTypesFile)
        return ": it is larger than " + byte_size_text(kMaxMimeTypesFile);
    return "";
}

bool has_header(const Settings& s, const char* name)
{
    for (const auto& header : s.headers)
        if (strcasecmp(header.first.c_str(), name) == 0)
            return true;
    return false;
}

// Header lines and attachment types apply to any mail. Mail with content names this program in a
// User-Agent line rather than an X-Mailer line: SpamAssassin takes an X-Mailer holding a "q" not
// followed by "u" for random text (XM_RANDOM, +1.0), and "qelmail" is such a text.
Problem fill_headers(CQelSmtpMail& mail, const Settings& s)
{
    if (s.replyTo)
        mail.SetReplyTo(*s.replyTo);
    for (const auto& header : s.headers)
        mail.AddHeader(header.first, header.second);
    if (s.mailer) {
        mail.SetMailer(*s.mailer);
    } else if (s.anyContent) {
        mail.SetMailer("");
        if (!has_header(s, "User-Agent"))
            mail.AddHeader("User-Agent", "qelmail/" QELMAIL_VERSION);
    }
    std::string types = s.mediaTypes ? *s.mediaTypes : ::access(kSystemMediaTypes, F_OK) == 0 ? kSystemMediaTypes : "";
    std::string ignored;
    if (s.mediaTypes && !types.empty() && find_in_mime_types_file(types, "", ignored) == MimeTypesLookup::Unreadable)
        return {Trouble::NoInput, "cannot read media types file " + types + media_types_problem(types)};
    mail.SetMediaTypesFile(types);
    return {};
}

// The composed mail's addresses, its Date and Message-ID lines and its size limit.
void fill_addresses(CQelSmtpMail& mail, const Settings& s)
{
    mail.SetSendMail(s.from);
    // Undisclosed recipients: the header names an empty group (RFC 5322 section 3.6.3), the
    // envelope everyone.
    const bool hidden = s.headerRules.undisclosed;
    if (hidden)
        mail.AddRecvMail("undisclosed-recipients:;");
    for (const std::string& a : s.to)
        hidden ? mail.AddBccMail(a) : mail.AddRecvMail(a);
    for (const std::string& a : s.cc)
        hidden ? mail.AddBccMail(a) : mail.AddCcMail(a);
    for (const std::string& a : s.bcc)
        mail.AddBccMail(a);
    mail.SetStandardHeaders(s.standardHeaders);
    if (!s.messageId.empty()) {
        const std::string id = normalized_message_id(s.messageId);
        mail.SetMessageId(id.empty() ? s.messageId : id); // CheckFields names one that is no Message-ID
    }
    mail.SetMaxMessageSize(s.maxSize);
    mail.SetDeliveryStatusNotification(s.dsnNotify, s.dsnReturn, "");
}

// The mail composed from the settings, checked whole once it is filled.
Problem fill_composed(CQelSmtpMail& mail, const Settings& s)
{
    if (Problem p = fill_content(mail, s); !p.ok())
        return p;
    if (Problem p = fill_headers(mail, s); !p.ok())
        return p;
    fill_addresses(mail, s);
    if (Problem p = set_dkim_signing(mail, s); !p.ok())
        return p;
    std::string error;
    if (mail.CheckFields(error) && mail.CheckCharset(error))
        return {};
    if (error.empty())
        return {Trouble::Internal, "memory ran out while the fields were checked"};
    return {Trouble::BadData, error};
}

// A message that stands: the envelope it goes with alone.
void fill_standing(CQelSmtpMail& mail, const QueueEnvelope& envelope)
{
    mail.SetSendMail(envelope.sender);
    for (const std::string& r : envelope.recipients)
        mail.AddRecvMail(r);
    mail.SetDeliveryStatusNotification(envelope.dsnNotify, envelope.dsnReturn, envelope.envelopeId);
}

// The client certificate and the login, as far as the use needs them.
Problem fill_account(CQelSmtpMail& mail, const Settings& s, const MailRequest& r)
{
    if (r.use == MailUse::Write)
        return {};
    if (r.secrets)
        mail.SetClientCertificate(s.tlsCert, r.secrets->clientKey);
    else if (Problem p = set_client_certificate(mail, s); !p.ok())
        return p;
    if (r.use == MailUse::Describe)
        return {};
    if (r.secrets) {
        apply_login(mail, s, r.secrets->secret);
        return {};
    }
    return set_login(mail, s);
}

} // namespace

Problem mail_from_settings(CQelSmtpMail& mail, const Settings& s, const MailRequest& r)
{
    mail.ResetMessage();
    set_connection(mail, s);
    mail.SetProgress(r.progress && !s.quiet);
    // A composed mail without --quiet, --retry or --queue shows the classic lines of a failure too
    // (composing included); otherwise only our own line is said, where the mail is sent.
    mail.SetDiagnostics(!r.standing && classic_diagnostics(s));
    if (r.standing)
        fill_standing(mail, *r.standing);
    else if (Problem p = fill_composed(mail, s); !p.ok())
        return p;
    return fill_account(mail, s, r);
}

} // namespace qelmail
