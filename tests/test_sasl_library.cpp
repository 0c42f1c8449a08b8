// The mechanisms run through GNU SASL, against the library's own server side in this process:
// SCRAM with channel binding (the binding must match on both sides), SCRAM's check of the server
// (a server-final message with a wrong signature is not answered), a wrong password, and a -PLUS
// mechanism refused before anything is said when the connection has no binding, and no copy of the
// password left in the heap once a session is over.
#include "smtp/sasl_library.h"
#include "smtp/smtp_connection.h"

#include <gsasl.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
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
    // The server's copy of the password is wiped as the client wipes its own.
    if (const char* copy = gsasl_property_fast(server, GSASL_PASSWORD))
        std::memset(const_cast<char*>(copy), 0, std::strlen(copy));
    gsasl_finish(server);
    gsasl_done(ctx);
    return outcome;
}

// How often `needle` stands in the process's heap, freed blocks included: read through
// /proc/self/mem (no freed byte is touched directly) into a buffer on the stack (which adds no copy
// to the heap), in pieces that overlap by one byte less than the needle.
int heap_copies(const std::string& needle)
{
    std::ifstream maps("/proc/self/maps");
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    int copies = 0;
    char piece[1 << 16];
    for (std::string line; mem >= 0 && std::getline(maps, line);) {
        unsigned long from = 0, to = 0;
        if (line.find("[heap]") == std::string::npos || std::sscanf(line.c_str(), "%lx-%lx", &from, &to) != 2)
            continue;
        // Each match is counted in the one piece where it starts and ends.
        const unsigned long step = sizeof piece - needle.size() + 1;
        for (unsigned long at = from; at + needle.size() <= to; at += step) {
            const std::size_t want = std::min<unsigned long>(sizeof piece, to - at);
            if (::pread(mem, piece, want, static_cast<off_t>(at)) != static_cast<ssize_t>(want))
                break;
            for (std::size_t i = 0; i + needle.size() <= want; ++i)
                copies += std::memcmp(piece + i, needle.data(), needle.size()) == 0;
        }
    }
    if (mem >= 0)
        ::close(mem);
    return copies;
}

} // namespace

// GNU SASL keeps the password (and SCRAM what it derives from it) in the session's properties and
// frees them unwiped; the client overwrites those copies before it lets the session go.
TEST(SaslLibrary, NoCopyOfThePasswordOutlivesTheSession)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed blocks outside the heap this scans";
#endif
    SmtpAccount a;
    a.userName = "alice";
    // Made here, never a literal: the program's own bytes hold no copy. The part looked for lies
    // past the words a freed block's list pointers overwrite.
    std::string tail;
    for (int i = 0; i < 24; ++i)
        tail += static_cast<char>('k' + (i * 7) % 13);
    a.password = std::string(24, 'p') + tail;
    // The needle, the account's copy and whatever making them left. Once a session is gone its
    // properties leave none; GNU SASL's SCRAM also frees a SASLprep copy of its own unwiped, which
    // no caller can reach: at most that one may stay (whether it does depends on the heap's layout).
    const int before = heap_copies(tail);
    EXPECT_GE(before, 2);
    for (const char* mechanism : {"SCRAM-SHA-256", "SCRAM-SHA-1"}) {
        EXPECT_EQ(exchange(mechanism, a, ChannelBinding(), a.password, ChannelBinding()), Outcome::LoggedIn);
        EXPECT_LE(heap_copies(tail), before + 1) << mechanism;
    }
}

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
