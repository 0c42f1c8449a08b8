// CQelSmtpMail's format settings, kept from mail to mail: the layout (classic or modern), the
// mailer, the standard headers, the size limit, the media types and the classic attachment-naming
// helpers that read them, and DKIM signing (mail_dkim), of composed mail and of a finished message.
#include "qelmail/QelSmtpMail.h"

#include "mail_dkim.h"
#include "mail_impl.h"
#include "message/media_types.h"
#include "text/mail_text.h"

using namespace qelmail;

void CQelSmtpMail::SetMailer(const std::string& text) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.fields.mailer = text; });
}

void CQelSmtpMail::SetMediaTypesFile(const std::string& path) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.fields.mediaTypesFile = path; });
}

void CQelSmtpMail::SetModernFormat(bool on) noexcept
{
    if (m_impl) {
        m_impl->fields.policy = on ? MessagePolicy::Modern() : MessagePolicy::Classic();
        m_impl->fields.checked = false;
    }
}

void CQelSmtpMail::SetStandardHeaders(bool on) noexcept
{
    fill(m_impl, [&](MailImpl& m) {
        m.fields.standardHeaders = on;
        m.fields.standardHeadersGiven = true;
    });
}

void CQelSmtpMail::SetMaxMessageSize(std::uint64_t bytes) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.maxMessageSize = bytes; });
}

void CQelSmtpMail::SetDkimSigning(const std::string& domain, const std::string& selector,
                                  const std::string& privateKeyPem) noexcept
{
    fill(m_impl, [&](MailImpl& m) { set_dkim(m, domain, selector, privateKeyPem); });
}

bool CQelSmtpMail::DkimSignMessage(const std::string& domain, const std::string& selector,
                                   const std::string& privateKeyPem, std::string& message,
                                   std::string& error) noexcept
{
    try {
        return dkim_sign_finished(DkimSettings{domain, selector, -1}, privateKeyPem, message, error);
    } catch (...) {
        error.clear(); // nothing to say it with
        return false;
    }
}

// --- Attachment naming, the classic helpers.

void CQelSmtpMail::GetFileName(const std::string& path, std::string& name) noexcept
{
    fill(m_impl, [&](MailImpl&) { file_name_of(path, name); });
}

void CQelSmtpMail::GetFileType(const std::string& path, std::string& extension) noexcept
{
    fill(m_impl, [&](MailImpl&) { extension_of(path, extension); });
}

int CQelSmtpMail::GetFileType(const std::string& extension) noexcept { return media_type_code(extension); }

void CQelSmtpMail::SetContentType(const std::string& extension) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.contentType = media_type_text(extension, m.fields.mediaTypesFile); });
}

void CQelSmtpMail::SetFileName(const std::string& name) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.fileName = encoded_word(m.fields.charset, name); });
}
