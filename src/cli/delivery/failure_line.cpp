// The program's line for a failed send: the library's reason and the advice of an option that may mend it.
#include "delivery/failure_line.h"

#include "internal.h"

namespace qelmail {

namespace {

bool starts_plain(const Settings& s)
{
    return CQelSmtpMail::EffectiveTlsMode(s.tls, s.port) != CQelSmtpMail::TlsMode::Implicit;
}

} // namespace

std::string failure_line(const CQelSmtpMail& mail, const Settings& s)
{
    std::string line = mail.GetErrorText();
    switch (mail.GetFailureCause()) {
    case FailureCause::Certificate:
        line += "; use --cacert FILE to trust a private CA";
        break;
    case FailureCause::NoStartTls:
        if (s.port == kImplicitTlsPort)
            line += " (--tls implicit)";
        break;
    case FailureCause::PlainTextReply:
        line += " (--tls starttls)";
        break;
    case FailureCause::PinMismatch:
        line += "; --tls-pin with that key trusts it";
        break;
    case FailureCause::CertificateRefused:
        if (s.tlsCert.empty())
            line += "; give --tls-cert FILE and --tls-key FILE";
        break;
    case FailureCause::NoGreeting:
        if (starts_plain(s))
            line += "; if port " + s.port + " expects implicit TLS (usual for " + kImplicitTlsPort +
                    "), use --tls implicit";
        break;
    default:
        break;
    }
    return line;
}

bool object_said_it(const CQelSmtpMail& mail, bool objectReports)
{
    return objectReports && mail.GetFailureCause() == FailureCause::None;
}

} // namespace qelmail
