// The class's OAuth2 token source, as an embedder uses it: asked before the login, asked once more
// when the server refuses the token, and its failures become the send's.
#include "qelmail/QelSmtpMail.h"

#include "test_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using qelmail_test::TestServer;
using Kind = qelmail::FailureKind;

const std::string& certs() { return qelmail_test::test_certs(); }

// A mail that is ready to send except for its token: each test sets a token or a token source
// itself. It needs certs() to have succeeded, because the CA file lies in that directory.
CQelSmtpMail mail_for(const TestServer& server)
{
    CQelSmtpMail mail("utf-8");
    mail.SetSmtpServer("alice@example.com", "", "127.0.0.1", server.Port());
    mail.SetTlsMode(CQelSmtpMail::TlsMode::StartTls);
    mail.SetCaFile(certs() + "/ca.pem");
    mail.SetTimeout(20);
    mail.SetDiagnostics(false);
    mail.SetSendMail("alice@example.com");
    mail.AddRecvMail("bob@example.org");
    mail.SetSubject("token");
    return mail;
}

// Offers a single login mechanism, so the client cannot fall back to another one and each pass
// really tests the one named.
std::vector<std::string> server_options(const char* mechanism)
{
    return {"--tls", "starttls", "--cert", certs() + "/server.pem", "--key", certs() + "/server.key", "--auth",
            "alice@example.com:pw", "--oauth2-token", "good-token", "--auth-mechanisms", mechanism};
}

TEST(OAuth2TokenSource, RefusedTokenIsReplacedOnceAndTheMailGoesOut)
{
    ASSERT_FALSE(certs().empty());
    for (const char* mechanism : {"XOAUTH2", "OAUTHBEARER"}) {
        TestServer server(server_options(mechanism));
        ASSERT_FALSE(server.Port().empty());
        CQelSmtpMail mail = mail_for(server);
        std::vector<std::pair<bool, std::string>> calls; // refused, the token the object held
        // The first call gets refused=false and an empty token and answers "stale-token". The
        // server refuses that, so the second call gets refused=true with "stale-token" and answers
        // "good-token".
        mail.SetOAuth2TokenSource([&calls](CQelSmtpMail::OAuth2TokenRequest& request) {
            calls.emplace_back(request.refused, request.token);
            request.token = request.refused ? "good-token" : "stale-token";
        });
        EXPECT_TRUE(mail.SendMail()) << mechanism << ": " << mail.GetErrorText();
        EXPECT_FALSE(mail.OAuth2TokenRefused());
        // Exactly two calls: one before the login and one after the refusal.
        ASSERT_EQ(calls.size(), 2u) << mechanism;
        EXPECT_EQ(calls[0], std::make_pair(false, std::string()));
        EXPECT_EQ(calls[1], std::make_pair(true, std::string("stale-token")));
        EXPECT_FALSE(server.Received(1).empty());
    }
}

TEST(OAuth2TokenSource, WithoutASourceTheRefusalIsSaidAndTheCallerRetries)
{
    ASSERT_FALSE(certs().empty());
    TestServer server(server_options("XOAUTH2"));
    ASSERT_FALSE(server.Port().empty());
    CQelSmtpMail mail = mail_for(server);
    mail.SetOAuth2Token("stale-token");
    EXPECT_FALSE(mail.SendMail());
    EXPECT_EQ(mail.GetFailureKind(), Kind::LoginRefused);
    EXPECT_TRUE(mail.OAuth2TokenRefused());
    // The same object is used again: a new token is enough for a retry, and the successful send
    // also clears the refused flag.
    mail.SetOAuth2Token("good-token");
    EXPECT_TRUE(mail.SendMail()) << mail.GetErrorText();
    EXPECT_FALSE(mail.OAuth2TokenRefused());
}

TEST(OAuth2TokenSource, ItsFailureIsTheSendsAndNothingIsSent)
{
    ASSERT_FALSE(certs().empty());
    TestServer server(server_options("XOAUTH2"));
    ASSERT_FALSE(server.Port().empty());
    const struct {
        Kind kind;
        const char* reason;
    } rows[] = {{Kind::Temporary, "the token endpoint cannot be reached"},
                {Kind::LoginRefused, "the refresh token was refused"},
                {Kind::Permanent, "the token endpoint sent no JSON"}};
    // Each row gets a fresh mail but they share one server, so the checks at the end cover all the
    // sends of this test.
    for (const auto& row : rows) {
        CQelSmtpMail mail = mail_for(server);
        mail.SetOAuth2TokenSource([&row](CQelSmtpMail::OAuth2TokenRequest& request) {
            request.reason = row.reason;
            request.failure = row.kind;
        });
        EXPECT_FALSE(mail.SendMail());
        EXPECT_EQ(mail.GetFailureKind(), row.kind);
        // The text must be the source's reason and nothing more, with no prefix added by the
        // class.
        EXPECT_EQ(mail.GetErrorText(), row.reason);
        EXPECT_FALSE(mail.OAuth2TokenRefused());
    }
    // A source that throws is a failure, not an exception out of the class.
    CQelSmtpMail mail = mail_for(server);
    // An int is not a std::exception, so a handler for that type alone would let it escape from
    // SendMail.
    mail.SetOAuth2TokenSource([](CQelSmtpMail::OAuth2TokenRequest&) { throw 42; });
    EXPECT_FALSE(mail.SendMail());
    EXPECT_EQ(mail.GetFailureKind(), Kind::Local);
    EXPECT_TRUE(server.Received(1).empty());
    // Four failed sends left no command at the server, so the token is asked for before the SMTP
    // dialogue begins.
    EXPECT_EQ(server.Commands().size(), 0u);
}

} // namespace
