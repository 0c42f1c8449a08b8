// The loopback test server (tests/smtp_server.py) for the C++ tests: started in a private directory,
// plain SMTP (no TLS, no AUTH) unless the options say otherwise, its received messages and the
// commands it was sent read back; stopped, its directory removed, when the object goes.
#ifndef QELMAIL_TEST_SERVER_H
#define QELMAIL_TEST_SERVER_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qelmail_test {

inline std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A CA and a server certificate made once per test program (tests/make_certs.sh): the directory
// holding ca.pem, server.pem and server.key, or "" when they could not be made.
inline const std::string& test_certs()
{
    static const std::string dir = [] {
        char tmpl[] = "/tmp/qelmail-certs-XXXXXX";
        std::string d = mkdtemp(tmpl) ? tmpl : "";
        const std::string command = "bash '" + std::string(QELMAIL_TEST_DIR) + "/make_certs.sh' '" + d + "' </dev/null";
        if (d.empty() || std::system(command.c_str()) != 0)
            d.clear();
        return d;
    }();
    return dir;
}

class TestServer {
public:
    // Starts the server with `extra` options (e.g. {"--fault", "rcpt-550:b@example.com"}, or
    // {"--tls", "starttls", ...}: a later option wins); Port() is empty when it did not come up
    // within ten seconds.
    explicit TestServer(const std::vector<std::string>& extra = {})
    {
        char tmpl[] = "/tmp/qelmail-class-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        m_dir = tmpl;
        const std::string script = std::string(QELMAIL_TEST_DIR) + "/smtp_server.py";
        const std::string ready = m_dir + "/port";
        std::vector<std::string> args = {"/usr/bin/python3", script, "--port", "0", "--ready-file", ready,
                                         "--record", m_dir + "/messages", "--log", m_dir + "/commands.log",
                                         "--tls", "none", "--max-seconds", "120"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        // Standard input is /dev/null: the server must not take the test's terminal.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 500 && m_pid > 0 && m_port.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            m_port = slurp(ready);
        }
        while (!m_port.empty() && (m_port.back() == '\n' || m_port.back() == ' '))
            m_port.pop_back();
    }
    ~TestServer()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (!m_dir.empty())
            std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    const std::string& Port() const { return m_port; }
    // The server's private directory (test files may go there too).
    const std::string& Dir() const { return m_dir; }
    // The n-th message received (from 1), dot-stuffing undone; "" when there is none.
    std::string Received(int n) const { return slurp(Numbered(n, ".eml")); }
    // Its envelope as the server recorded it (JSON), "" when there is none.
    std::string Envelope(int n) const { return slurp(Numbered(n, ".json")); }
    // Every command line received, over all connections.
    std::vector<std::string> Commands() const
    {
        std::vector<std::string> lines;
        std::istringstream in(slurp(m_dir + "/commands.log"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    std::string Numbered(int n, const char* suffix) const
    {
        char name[32];
        std::snprintf(name, sizeof name, "/messages/%03d%s", n, suffix);
        return m_dir + name;
    }

    std::string m_dir;
    std::string m_port;
    pid_t m_pid = -1;
};

} // namespace qelmail_test

#endif
