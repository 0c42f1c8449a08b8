// The program's line for a failed send: the library's reason and the advice of an option that may mend it.
#include "delivery/failure_line.h"

#include "qelmail/QelSmtpMail.h"
#include "text/mail_text.h"

#include <cerrno>
#include <cstring>

#include <curl/curl.h>
#include <sys/stat.h>

namespace qelmail {

namespace {

// libcurl names the host and port even when it dialled a Unix socket: name the socket, and why.
std::string unix_socket_line(const std::string& path)
{
    struct stat st;
    const std::string why = ::stat(path.c_str(), &st) != 0 ? std::strerror(errno)
                            : !S_ISSOCK(st.st_mode)       ? "not a socket"
                                                          : "nothing listens on it, or it may not be used";
    return "cannot connect to the Unix socket " + quote_for_error(path) + ": " + why;
}

bool starts_plain(const Settings& s)
{
    return CQelSmtpMail::EffectiveTlsMode(s.tls, s.port, s.protocol) != CQelSmtpMail::TlsMode::Implicit;
}

} // namespace

std::string failure_line(const CQelSmtpMail& mail, const Settings& s)
{
    if (!s.unixSocket.empty() && mail.GetCurlCode() == CURLE_COULDNT_CONNECT)
        return unix_socket_line(s.unixSocket);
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
        // The library names which of the two did not match.
        line += line.find("server's public key ") != std::string::npos ? "; --tls-pin with that key trusts it"
                                                                       : "; --tls-fingerprint with that one trusts it";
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
    // Cause None gets no advice from failure_line, so the object's own line loses nothing; any
    // other cause gives false even with objectReports set.
    return objectReports && mail.GetFailureCause() == FailureCause::None;
}

} // namespace qelmail
