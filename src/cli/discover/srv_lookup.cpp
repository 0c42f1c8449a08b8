// SRV look-ups: the query through glibc's resolver (res_nquery, which reads resolv.conf), the
// reply taken apart with ns_initparse and ns_parserr. Those two live in libresolv, which the
// program opens only here (a run that looks nothing up does not map it).
#include "discover/srv_lookup.h"

#include "delivery/library_on_demand.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <memory>

namespace qelmail {

namespace {

struct Libresolv {
    bool loaded = false;
    decltype(&::ns_initparse) initparse = nullptr;
    decltype(&::ns_parserr) parserr = nullptr;
};

bool find_all(void* library, Libresolv& lib)
{
    return find_symbol(library, "ns_initparse", lib.initparse) && find_symbol(library, "ns_parserr", lib.parserr);
}

const Libresolv& libresolv() { return library_on_demand("libresolv.so.2", find_all); }

// More answers than any domain publishes for one service; the rest are not read.
constexpr int kMaxRecords = 64;

unsigned get16(const unsigned char* p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

// The resolver's waits made to fit `timeout`: each attempt asks every name server in turn, about
// `retrans` seconds each.
void bound_waits(res_state res, long timeout)
{
    res->retry = std::clamp(res->retry, 1, 2);
    const long servers = std::max(1, res->nscount);
    res->retrans = static_cast<int>(std::clamp<long>(timeout / (res->retry * servers), 1, std::max(1, res->retrans)));
}

// The answer section's records of `type`: SRV (priority, weight, port, target) or MX (preference,
// exchange).
void read_records(const Libresolv& lib, const unsigned char* reply, int length, ns_type type, SrvAnswer& answer)
{
    ns_msg message;
    if (lib.initparse(reply, length, &message) < 0) {
        answer = {SrvAnswer::Kind::Failed, false, {}, "the DNS reply cannot be parsed"};
        return;
    }
    const int count = std::min(static_cast<int>(ns_msg_count(message, ns_s_an)), kMaxRecords);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        if (lib.parserr(&message, ns_s_an, i, &rr) < 0)
            break;
        const bool srv = type == ns_t_srv;
        const int fixed = srv ? 6 : 2; // the numbers before the name
        if (ns_rr_type(rr) != type || ns_rr_class(rr) != ns_c_in || ns_rr_rdlen(rr) < fixed + 1)
            continue; // a CNAME on the way, or a record too short to be one
        const unsigned char* data = ns_rr_rdata(rr);
        char target[NS_MAXDNAME];
        if (dn_expand(ns_msg_base(message), ns_msg_end(message), data + fixed, target, sizeof target) < 0)
            continue;
        std::string name = target;
        if (!name.empty() && name.back() == '.')
            name.pop_back();
        answer.records.push_back({get16(data), srv ? get16(data + 2) : 0, srv ? get16(data + 4) : 0,
                                  name.empty() ? "." : name});
    }
    answer.kind = answer.records.empty() ? SrvAnswer::Kind::None : SrvAnswer::Kind::Records;
}

SrvAnswer lookup_records(const std::string& name, ns_type type, long timeout)
{
    SrvAnswer answer;
    const Libresolv& lib = libresolv();
    if (!lib.loaded)
        return {SrvAnswer::Kind::Failed, false, {}, "libresolv (libresolv.so.2) cannot be loaded"};
    auto res = std::make_unique<struct __res_state>();
    if (res_ninit(res.get()) != 0)
        return {SrvAnswer::Kind::Failed, false, {}, "the resolver cannot be set up (see /etc/resolv.conf)"};
    bound_waits(res.get(), timeout);
    std::vector<unsigned char> reply(NS_MAXMSG);
    const int length = res_nquery(res.get(), name.c_str(), ns_c_in, type, reply.data(), static_cast<int>(reply.size()));
    const int failure = res->res_h_errno;
    res_nclose(res.get());
    if (length < 0) {
        if (failure == HOST_NOT_FOUND || failure == NO_DATA)
            return answer; // None
        const bool again = failure == TRY_AGAIN;
        return {SrvAnswer::Kind::Failed, again, {},
                again ? "the DNS server failed or did not answer in time" : "the DNS server refused the query"};
    }
    read_records(lib, reply.data(), std::min(length, static_cast<int>(reply.size())), type, answer);
    return answer;
}

} // namespace

SrvAnswer lookup_srv(const std::string& name, long timeout) { return lookup_records(name, ns_t_srv, timeout); }

SrvAnswer lookup_mx(const std::string& name, long timeout)
{
    SrvAnswer answer = lookup_records(name, ns_t_mx, timeout);
    std::stable_sort(answer.records.begin(), answer.records.end(),
                     [](const SrvRecord& a, const SrvRecord& b) { return a.priority < b.priority; });
    return answer;
}

std::vector<SrvRecord> order_srv(std::vector<SrvRecord> records, const std::function<unsigned(unsigned)>& draw)
{
    std::stable_sort(records.begin(), records.end(), [](const SrvRecord& a, const SrvRecord& b) {
        return a.priority != b.priority ? a.priority < b.priority : (a.weight == 0 && b.weight != 0);
    });
    std::vector<SrvRecord> ordered;
    for (auto group = records.begin(); group != records.end();) {
        auto end = std::find_if(group, records.end(), [&](const SrvRecord& r) { return r.priority != group->priority; });
        std::vector<SrvRecord> left(group, end);
        while (!left.empty()) {
            unsigned sum = 0;
            for (const SrvRecord& r : left)
                sum += r.weight;
            const unsigned pick = draw(sum);
            unsigned running = 0;
            auto chosen = std::find_if(left.begin(), left.end(), [&](const SrvRecord& r) {
                running += r.weight;
                return running >= pick;
            });
            if (chosen == left.end())
                chosen = left.end() - 1; // a draw beyond the sum: the last
            ordered.push_back(*chosen);
            left.erase(chosen);
        }
        group = end;
    }
    return ordered;
}

bool says_no_service(const std::vector<SrvRecord>& records)
{
    return records.size() == 1 && records.front().target == ".";
}

} // namespace qelmail
