// The words of the TLS modes, both ways.
#include "settings/tls_mode.h"

namespace qelmail {

namespace {

using Mode = CQelSmtpMail::TlsMode;

const struct {
    const char* name;
    Mode mode;
} kModes[] = {{"auto", Mode::Auto}, {"implicit", Mode::Implicit}, {"starttls", Mode::StartTls}, {"none", Mode::None}};

} // namespace

const char* tls_mode_name(Mode mode)
{
    for (const auto& m : kModes)
        if (m.mode == mode)
            return m.name;
    return "auto";
}

bool tls_mode_of(const std::string& name, Mode& mode)
{
    for (const auto& m : kModes)
        if (name == m.name) {
            mode = m.mode;
            return true;
        }
    return false;
}

} // namespace qelmail
