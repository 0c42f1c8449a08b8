// SIGTERM, SIGINT and SIGHUP during a flush: they end it at once, as always, except from the end of
// a queued mail's data until its entry is settled (removed, rewritten or failed). There the server
// may have the mail while the entry still says it waits, and a flush ended then would send it
// again next time; so such a signal is held until the entry is settled (the wait for the server's
// answer is bounded), then acted on as usual.
#ifndef QELMAIL_SIGNAL_HOLD_H
#define QELMAIL_SIGNAL_HOLD_H

namespace qelmail {

// While it lives (a flush), the three signals go through the hold; its end restores what was there.
class FlushSignals {
public:
    FlushSignals();
    ~FlushSignals();
    FlushSignals(const FlushSignals&) = delete;
    FlushSignals& operator=(const FlushSignals&) = delete;
};

// From now on the signals are held (the end of an entry's data goes out). Async-signal-safe.
void hold_flush_signals() noexcept;

// The entry is settled: a signal held meanwhile is acted on now, with its usual action (the
// process ends by it); none: the signals end the flush at once again.
void release_flush_signals() noexcept;

} // namespace qelmail

#endif
