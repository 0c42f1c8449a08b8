// SRV records (RFC 2782) and MX records (RFC 5321 section 5.1) through the system's resolver:
// libresolv's res_nquery and ns_parse, with the resolver's waits bounded, and the order RFC 2782
// gives a client to try SRV targets in.
#ifndef QELMAIL_SRV_LOOKUP_H
#define QELMAIL_SRV_LOOKUP_H

#include <functional>
#include <string>
#include <vector>

namespace qelmail {

struct SrvRecord {
    unsigned priority = 0;
    unsigned weight = 0;
    unsigned port = 0;
    std::string target; // without the final dot; "." is the root: no such service here
};

struct SrvAnswer {
    enum class Kind {
        Records,    // `records` holds at least one
        None,       // the name does not exist or has no SRV records
        Failed,     // the resolver could not answer: `error` says why
    };
    Kind kind = Kind::None;
    bool temporary = false; // with Failed: a server failure or a time-out, worth trying later
    std::vector<SrvRecord> records;
    std::string error;
};

// The SRV records of `name` (fully qualified, ASCII), each query waiting at most `timeout` seconds
// in all (resolv.conf's timeout and attempts, made no longer).
SrvAnswer lookup_srv(const std::string& name, long timeout);
// The MX records of `name` as SrvRecords (priority the preference, target the exchange, no weight
// or port), lowest preference first.
SrvAnswer lookup_mx(const std::string& name, long timeout);

// RFC 2782's order: by priority, lowest first; within a priority, a weighted random draw, the
// records of weight 0 first. `draw(n)` gives a number from 0 to n, both included.
std::vector<SrvRecord> order_srv(std::vector<SrvRecord> records, const std::function<unsigned(unsigned)>& draw);

// A lone record whose target is "." (RFC 2782): the domain says it offers no such service.
bool says_no_service(const std::vector<SrvRecord>& records);

} // namespace qelmail

#endif
