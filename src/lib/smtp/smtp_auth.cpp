// The SASL mechanisms the session speaks, and the choice among them.
#include "smtp/smtp_auth.h"

#include "text/base64.h"
#include "text/secret_memory.h"

#include <algorithm>
#include <cctype>

namespace qelmail {

namespace {

// Empties its argument as a side effect: the wiper runs after the Base64 result has been made.
// LOGIN in sasl_responses counts on this when it uses the same buffer for the password.
std::string encode(std::string& plain)
{
    SecretWiper wiper(plain);
    return base64_encode(reinterpret_cast<const unsigned char*>(plain.data()), static_cast<unsigned int>(plain.size()));
}

// RFC 5801 saslname: ',' and '=' go as "=2C" and "=3D".
std::string saslname(const std::string& name)
{
    std::string out;
    // Working character by character keeps the '=' of an inserted "=2C" from being escaped again:
    // "a=b,c" becomes "a=3Db=2Cc".
    for (char c : name)
        out += c == ',' ? "=2C" : c == '=' ? "=3D" : std::string(1, c);
    return out;
}

// The comparison is exact, so both sides must already be in upper case.
bool offers(const std::vector<std::string>& offered, const std::string& mechanism)
{
    return std::find(offered.begin(), offered.end(), mechanism) != offered.end();
}

} // namespace

std::vector<std::string> offered_mechanisms(const std::string& offer)
{
    std::vector<std::string> names;
    std::string name;
    for (std::size_t i = 0; i <= offer.size(); ++i) {
        // One step past the end acts as a blank, which pushes the last name without extra code
        // after the loop. Runs of blanks add nothing, because empty names are dropped.
        const char c = i < offer.size() ? offer[i] : ' ';
        if (c == ' ' || c == '\t') {
            if (!name.empty())
                names.push_back(name);
            name.clear();
        } else {
            name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    return names;
}

bool is_token_mechanism(const std::string& m) { return m == "OAUTHBEARER" || m == "XOAUTH2"; }

bool is_secretless_mechanism(const std::string& m) { return m == "EXTERNAL" || m == "GSSAPI"; }

std::string choose_mechanism(const std::string& offer, const SmtpAccount& account, bool canBind)
{
    const std::vector<std::string> offered = offered_mechanisms(offer);
    const bool token = !account.oauth2Token.empty();
    if (!account.authMechanism.empty()) {
        std::string wanted = account.authMechanism;
        for (char& c : wanted)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const bool fits = is_secretless_mechanism(wanted) || is_token_mechanism(wanted) == token;
        return offers(offered, wanted) && fits && (canBind || !is_plus_mechanism(wanted)) ? wanted : "";
    }
    static const char* const byPassword[] = {"SCRAM-SHA-256-PLUS", "SCRAM-SHA-1-PLUS", "SCRAM-SHA-256", "SCRAM-SHA-1",
                                             "PLAIN",              "LOGIN",            "CRAM-MD5",      "NTLM"};
    static const char* const byToken[] = {"OAUTHBEARER", "XOAUTH2"};
    if (token) {
        for (const char* m : byToken)
            if (offers(offered, m))
                return m;
        return "";
    }
    for (const char* m : byPassword)
        if (offers(offered, m) && (canBind || !is_plus_mechanism(m)))
            return m;
    return "";
}

SaslConversation::~SaslConversation()
{
    for (std::string& r : m_responses)
        wipe_secret(r);
}

bool SaslConversation::Start(const std::string& mechanism, const SmtpAccount& account, const ChannelBinding& binding,
                             std::string& error)
{
    m_mechanism = mechanism;
    m_round = 0;
    m_library = is_library_mechanism(mechanism);
    if (m_library)
        return m_client.Start(mechanism, account, binding, error);
    m_responses = sasl_responses(mechanism, account);
    return true;
}

bool SaslConversation::Answer(const std::string& challenge, std::string& word)
{
    if (m_library)
        return m_client.Answer(challenge, word);
    word = m_round < m_responses.size() ? m_responses[m_round] : sasl_last_word(m_mechanism);
    ++m_round;
    return true;
}

bool SaslConversation::Finished() const { return !m_library || m_client.Finished(); }

std::vector<std::string> sasl_responses(const std::string& mechanism, const SmtpAccount& a)
{
    // Made in one buffer of its own, reserved first, so that no copy of a secret is left behind.
    std::string message;
    message.reserve(a.userName.size() * 2 + a.password.size() + a.oauth2Token.size() + a.host.size() + 64);
    std::vector<std::string> responses;
    if (mechanism == "PLAIN") {
        // The leading NUL stands for an empty authorization identity. It is appended as a char
        // because a "\0" literal would add nothing.
        message += '\0';
        message += a.userName;
        message += '\0';
        message += a.password;
    } else if (mechanism == "LOGIN") {
        message += a.userName;
        responses.push_back(encode(message));
        // Reserved again in case wiping gave up the capacity; growing during the append could
        // leave part of the password in freed memory.
        message.reserve(a.password.size() + 1);
        message += a.password;
    } else if (mechanism == "XOAUTH2") {
        message += "user=";
        message += a.userName;
        // The literal is split because 'a' is a hex digit, and "\x01auth" would read it as part of
        // the escape.
        message += "\x01" "auth=Bearer ";
        message += a.oauth2Token;
        message += "\x01\x01";
    } else if (mechanism == "OAUTHBEARER") {
        message += "n,a=";
        message += saslname(a.userName);
        message += ",\x01" "host=";
        message += a.host;
        message += "\x01" "port=";
        message += port_of(a);
        message += "\x01" "auth=Bearer ";
        message += a.oauth2Token;
        message += "\x01\x01";
    } else {
        // An unknown mechanism yields no responses at all, not an empty one.
        return responses;
    }
    responses.push_back(encode(message));
    return responses;
}

std::string sasl_last_word(const std::string& mechanism)
{
    if (mechanism == "OAUTHBEARER")
        return "AQ=="; // a lone ^A
    // XOAUTH2 acknowledges the error report with an empty line, so "" here is a real answer, not a
    // failure.
    if (mechanism == "XOAUTH2")
        return "";
    return "*";
}

} // namespace qelmail
