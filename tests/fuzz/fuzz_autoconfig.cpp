// libFuzzer target for the autoconfig reader: whatever bytes a web server sends, parse_autoconfig
// either refuses them with a reason and no servers, or gives at most 16 servers whose values are
// within their bound and trimmed; and the same bytes always give the same answer.
#include "discover/autoconfig_xml.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace qelmail;

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_autoconfig: %s\n", what);
    std::abort();
}

void check_value(const std::string& v)
{
    if (v.size() > 1024)
        fail("a value longer than 1024 bytes");
    if (!v.empty() && (std::string(" \t\r\n").find(v.front()) != std::string::npos ||
                       std::string(" \t\r\n").find(v.back()) != std::string::npos))
        fail("a value not trimmed");
}

bool same(const std::vector<AutoconfigServer>& a, const std::vector<AutoconfigServer>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].hostname != b[i].hostname || a[i].port != b[i].port || a[i].socketType != b[i].socketType ||
            a[i].authentication != b[i].authentication || a[i].username != b[i].username)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string xml(reinterpret_cast<const char*>(data), size);
    std::vector<AutoconfigServer> servers, again;
    std::string error, errorAgain;
    const bool ok = parse_autoconfig(xml, servers, error);
    if (ok != parse_autoconfig(xml, again, errorAgain) || !same(servers, again) || error != errorAgain)
        fail("two parses of the same bytes differ");
    if (!ok && (error.empty() || !servers.empty()))
        fail("a refusal without a reason, or with servers");
    if (servers.size() > 16)
        fail("more than 16 servers");
    for (const AutoconfigServer& s : servers) {
        for (const std::string* v : {&s.hostname, &s.port, &s.socketType, &s.username})
            check_value(*v);
        for (const std::string& v : s.authentication)
            check_value(v);
    }
    return 0;
}
