// The loopback test server (tests/smtp_server.py) for the C++ tests: started in a private directory,
// plain SMTP (no TLS, no AUTH), its received messages read back by number.
#ifndef QELMAIL_TEST_SERVER_H
#define QELMAIL_TEST_SERVER_H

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

class TestServer {
public:
    // Starts the server with `extra` options (e.g. {"--fault", "rcpt-550:b@example.com"}); Port()
    // is empty when it did not come up within ten seconds.
    explicit TestServer(const std::vector<std::string>& extra = {})
    {
        char tmpl[] = "/tmp/qelmail-class-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        m_dir = tmpl;
        const std::string script = std::string(QELMAIL_TEST_DIR) + "/smtp_server.py";
        const std::string ready = m_dir + "/port", record = m_dir + "/messages";
        std::vector<std::string> args = {"/usr/bin/python3", script,   "--port", "0",      "--ready-file", ready,
                                         "--record",         record,   "--tls",  "none", "--max-seconds", "120"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            m_pid = -1;
            return;
        }
        for (int i = 0; i < 500 && m_port.empty(); ++i) {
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
    // The n-th message received (from 1), "" when there is none.
    std::string Received(int n) const
    {
        char name[32];
        std::snprintf(name, sizeof name, "/messages/%03d.eml", n);
        return slurp(m_dir + name);
    }
    // Its envelope as the server recorded it (JSON), "" when there is none.
    std::string Envelope(int n) const
    {
        char name[32];
        std::snprintf(name, sizeof name, "/messages/%03d.json", n);
        return slurp(m_dir + name);
    }

private:
    std::string m_dir;
    std::string m_port;
    pid_t m_pid = -1;
};

} // namespace qelmail_test

#endif
