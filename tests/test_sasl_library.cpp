// The mechanisms run through GNU SASL, against the library's own server side in this process:
// SCRAM with channel binding (the binding must match on both sides), SCRAM's check of the server
// (a server-final message with a wrong signature is not answered), a wrong password, and a -PLUS
// mechanism refused before anything is said when the connection has no binding.
#include "smtp/sasl_library.h"
#include "smtp/smtp_connection.h"

#include <gsasl.h>
#include <gtest/gtest.h>

#include <string>

using namespace qelmail;

namespace {

enum class Outcome { LoggedIn, ServerRefused, ClientRefused };

// One exchange: the client of `account` against a server that knows `password` and sees
// `serverBinding`; `forge` spoils the server's last message.
Outcome exchange(const std::string& mechanism, const SmtpAccount& account, const ChannelBinding& clientBinding,
                 const std::string& password, const ChannelBinding& serverBinding, bool forge = false)
{
    Gsasl* ctx = nullptr;
    Gsasl_session* server = nullptr;
    EXPECT_EQ(gsasl_init(&ctx), GSASL_OK);
    EXPECT_EQ(gsasl_server_start(ctx, mechanism.c_str(), &server), GSASL_OK);
    gsasl_property_set(server, GSASL_PASSWORD, password.c_str());
    if (!serverBinding.type.empty())
        gsasl_property_set(server, serverBinding.type == "tls-unique" ? GSASL_CB_TLS_UNIQUE : GSASL_CB_TLS_EXPORTER,
                           serverBinding.data.c_str());
    SaslLibraryClient client;
    std::string error, toServer, toClient;
    EXPECT_TRUE(client.Start(mechanism, account, clientBinding, error)) << error;
    // As SMTP carries it: the server speaks first (a 334, empty for a mechanism the client begins),
    // its last data comes in a 334 the client answers before the 235.
    Outcome outcome = Outcome::ClientRefused;
    for (int round = 0; round < 8; ++round) {
        char* out = nullptr;
        const int rc = gsasl_step64(server, toServer.c_str(), &out);
        toClient = out ? out : "";
        gsasl_free(out);
        if (rc != GSASL_OK && rc != GSASL_NEEDS_MORE) {
            outcome = Outcome::ServerRefused;
            break;
        }
        if (rc == GSASL_OK && forge)
            toClient = "dj1BQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE="; // "v=AAAA..."
        if (rc == GSASL_OK && toClient.empty()) {
            outcome = client.Finished() ? Outcome::LoggedIn : Outcome::ClientRefused;
            break;
        }
        if (!client.Answer(toClient, toServer))
            break;
        if (rc == GSASL_OK) {
            outcome = client.Finished() ? Outcome::LoggedIn : Outcome::ClientRefused;
            break;
        }
    }
    gsasl_finish(server);
    gsasl_done(ctx);
    return outcome;
}

} // namespace

TEST(SaslLibrary, ScramWithAndWithoutChannelBinding)
{
    SmtpAccount a;
    a.host = "mail.example.com";
    a.userName = "alice";
    a.password = "s3cret";
    const ChannelBinding none, exporter{"tls-exporter", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
        unique{"tls-unique", "q83vEjRWeJA="}, otherExporter{"tls-exporter", "/wECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="};
    const struct {
        const char* name;
        const char* mechanism;
        ChannelBinding client, server;
        const char* serverPassword;
        bool forge;
        Outcome outcome;
    } rows[] = {
        {"SCRAM-SHA-256", "SCRAM-SHA-256", none, none, "s3cret", false, Outcome::LoggedIn},
        {"SCRAM-SHA-1", "SCRAM-SHA-1", none, none, "s3cret", false, Outcome::LoggedIn},
        {"tls-exporter", "SCRAM-SHA-256-PLUS", exporter, exporter, "s3cret", false, Outcome::LoggedIn},
        {"tls-unique", "SCRAM-SHA-1-PLUS", unique, unique, "s3cret", false, Outcome::LoggedIn},
        {"another connection's binding", "SCRAM-SHA-256-PLUS", exporter, otherExporter, "s3cret", false,
         Outcome::ServerRefused},
        {"wrong password", "SCRAM-SHA-256", none, none, "other", false, Outcome::ServerRefused},
        {"server without the password", "SCRAM-SHA-256", none, none, "s3cret", true, Outcome::ClientRefused},
        {"CRAM-MD5", "CRAM-MD5", none, none, "s3cret", false, Outcome::LoggedIn},
    };
    for (const auto& row : rows)
        EXPECT_EQ(exchange(row.mechanism, a, row.client, row.serverPassword, row.server, row.forge), row.outcome)
            << row.name;
}

TEST(SaslLibrary, PlusNeedsABinding)
{
    SmtpAccount a;
    a.userName = "alice";
    a.password = "s3cret";
    SaslLibraryClient client;
    std::string error;
    EXPECT_FALSE(client.Start("SCRAM-SHA-256-PLUS", a, ChannelBinding(), error));
    EXPECT_NE(error.find("channel binding"), std::string::npos) << error;
    EXPECT_TRUE(client.Start("SCRAM-SHA-256", a, ChannelBinding(), error)) << error;
}
