// The signals of a flush, held from an entry's end of data until it is settled: see signal_hold.h.
#include "queue/signal_hold.h"

#include <signal.h>

namespace qelmail {

namespace {

const int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

volatile sig_atomic_t g_holding = 0;
volatile sig_atomic_t g_held = 0; // the signal that came while holding, 0: none
struct sigaction g_previous[3];
bool g_installed = false;

// Ends the process by `sig` as its default action does: the signal is blocked while its handler
// runs, so it is delivered, with the default action, the moment the handler returns.
void act_on(int sig)
{
    signal(sig, SIG_DFL);
    raise(sig);
}

void on_signal(int sig)
{
    if (g_holding) {
        g_held = sig;
        return;
    }
    act_on(sig);
}

} // namespace

FlushSignals::FlushSignals()
{
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : kSignals)
        sigaddset(&action.sa_mask, sig); // one handler at a time
    action.sa_flags = SA_RESTART;
    g_installed = true;
    for (int i = 0; i < 3; ++i) {
        // A signal ignored when the program started (nohup) stays ignored.
        if (sigaction(kSignals[i], nullptr, &g_previous[i]) == 0 && g_previous[i].sa_handler == SIG_IGN)
            continue;
        sigaction(kSignals[i], &action, nullptr);
    }
}

FlushSignals::~FlushSignals()
{
    release_flush_signals();
    for (int i = 0; i < 3; ++i)
        sigaction(kSignals[i], &g_previous[i], nullptr);
    g_installed = false;
}

void hold_flush_signals() noexcept
{
    if (g_installed)
        g_holding = 1;
}

void release_flush_signals() noexcept
{
    g_holding = 0;
    const int sig = g_held;
    if (sig == 0)
        return;
    g_held = 0;
    act_on(sig);
}

} // namespace qelmail
