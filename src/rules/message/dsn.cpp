#include "message/dsn.h"

#include "text/mail_text.h"

#include <algorithm>

namespace qelmail {

bool is_dsn_notify(const std::string& value)
{
    const std::string text = upper(value);
    if (text == "NEVER")
        return true;
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = text.find(',', at);
        const std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (item != "SUCCESS" && item != "FAILURE" && item != "DELAY")
            return false;
        if (comma == std::string::npos)
            return true;
        at = comma + 1;
    }
}

bool is_dsn_return(const std::string& value)
{
    const std::string text = upper(value);
    return text == "FULL" || text == "HDRS";
}

bool is_envelope_id(const std::string& value)
{
    if (value.empty() || value.size() > kMaxEnvelopeId)
        return false;
    const bool graphic = std::all_of(value.begin(), value.end(), [](char c) { return c > ' ' && c < 0x7F; });
    return graphic && xtext(value).size() <= kMaxEnvelopeId;
}

std::string xtext(const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b < 33 || b > 126 || b == '+' || b == '=') {
            out += '+';
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

std::string dsn_error(const std::string& notify, const std::string& ret, const std::string& envid)
{
    if (!notify.empty() && !is_dsn_notify(notify))
        return "DSN notify " + quote_for_error(notify) + " is not NEVER or a list of SUCCESS, FAILURE, DELAY";
    if (!ret.empty() && !is_dsn_return(ret))
        return "DSN return " + quote_for_error(ret) + " is not FULL or HDRS";
    if (!envid.empty() && !is_envelope_id(envid))
        return "DSN envelope id " + quote_for_error(envid) +
               " is not 1 to 100 printable characters (counted as xtext, RFC 3461)";
    return "";
}

DsnRequest dsn_request(const std::string& notify, const std::string& ret, const std::string& envid)
{
    DsnRequest request;
    request.notify = upper(notify);
    request.ret = upper(ret);
    request.envid = xtext(envid);
    return request;
}

} // namespace qelmail
