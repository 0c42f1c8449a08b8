// The login of an SMTP session (RFC 4954), spoken by the session itself over the open connection:
// the mechanism chosen from the server's offer (smtp_auth.h), its exchange, each line of it traced
// as "<redacted>" and wiped once written, and QUIT after any refusal.
#include "smtp/smtp_session.h"

#include "smtp/smtp_auth.h"
#include "text/secret_memory.h"

#include <curl/curl.h>

namespace qelmail {

namespace {

// Challenges of one SASL exchange at most: LOGIN's two and an error report.
constexpr int kMaxSaslRounds = 4;

} // namespace

// The login (RFC 4954), inside TLS only: the mechanism chosen, its exchange, and QUIT after any
// failure. A login the server offers nothing for sends nothing: libcurl would have gone on
// unauthenticated, and the caller asked for one.
void SmtpSession::Authenticate(SessionResult& result)
{
    m_stage = SmtpStage::Auth;
    if (m_account.tls == TlsChoice::None) {
        Fail(result, FailureCause::Other, 0, "", "a login is never sent without TLS");
        Drop();
        return;
    }
    const ChannelBinding binding = channel_binding_of(m_link.Handle());
    const std::string mechanism = choose_mechanism(m_extensions.authOffer, m_account, !binding.type.empty());
    if (mechanism.empty()) {
        const bool offered = !m_extensions.authOffer.empty();
        // No AUTH in common is what libcurl reported as a denied login; an offer of none, nothing.
        Fail(result, offered ? FailureCause::NoMechanism : FailureCause::NoAuthOffered,
             offered ? CURLE_LOGIN_DENIED : 0, "", "");
        result.failure.authOffer = m_extensions.authOffer;
        Close();
        return;
    }
    SaslConversation talk;
    std::string error;
    Reply reply;
    if (!talk.Start(mechanism, m_account, binding, error)) {
        Fail(result, FailureCause::Setup, 0, "", error); // before AUTH: nothing was sent
        Close();
        return;
    }
    if (!SaslExchange(mechanism, talk, reply, result)) {
        Drop();
        return;
    }
    if (reply.code / 100 == 2)
        return;
    result.failure = SmtpFailure();
    Fail(result, FailureCause::LoginRefused, CURLE_LOGIN_DENIED, "AUTH " + mechanism, talk.OwnFailure());
    result.failure.smtpCode = reply.code;
    result.failure.reply = reply.last;
    result.failure.authOffer = m_extensions.authOffer;
    Close(); // QUIT: the refusal stays what the result says
}

// AUTH MECHANISM, then the conversation's answer to each challenge (334), until the server's final
// reply comes back in `reply`. False when the dialogue broke, or the server's side of it did not
// check out (a challenge the mechanism refuses, or a success before the mechanism was done: SCRAM
// authenticates the server too, RFC 5802 section 5).
bool SmtpSession::SaslExchange(const std::string& mechanism, SaslConversation& talk, Reply& reply,
                               SessionResult& result)
{
    if (!Exchange("AUTH " + mechanism, reply, result))
        return false;
    bool fits = true;
    for (int round = 0; fits && reply.code == 334; ++round) {
        if (round == kMaxSaslRounds) {
            Fail(result, FailureCause::ProtocolError, CURLE_WEIRD_SERVER_REPLY, m_lastCommand,
                 "it asked more of the login than " + mechanism + " has to say");
            return false;
        }
        std::string word;
        fits = talk.Answer(reply.last.size() > 4 ? reply.last.substr(4) : "", word);
        if (!fits)
            word = "*";
        if (!ExchangeSecret(word, reply, result))
            return false;
    }
    if (fits ? talk.Finished() || reply.code / 100 != 2 : !talk.OwnFailure().empty() && reply.code / 100 != 2)
        return true; // a refusal, or the exchange we cancelled for want of our own credentials
    Fail(result, FailureCause::ProtocolError, CURLE_WEIRD_SERVER_REPLY, "AUTH " + mechanism,
         "its side of the " + mechanism + " exchange did not check out");
    return false;
}

// A line of a SASL exchange: traced as "<redacted>", whatever it is; `secret` and the line made
// of it are wiped once written.
bool SmtpSession::ExchangeSecret(std::string& secret, Reply& reply, SessionResult& result)
{
    SecretWiper wiper(secret);
    if (!NothingUnasked(result))
        return false;
    Trace('>', "<redacted>");
    std::string line;
    SecretWiper lineWiper(line);
    line.reserve(secret.size() + 2);
    line += secret;
    line += "\r\n";
    return Write(line, SmtpLink::WriteMode::Command, result) && ReadReply(reply, result);
}

} // namespace qelmail
