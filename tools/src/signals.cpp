/*
 * Keeps signals blocked so that they stay pending until sigwait() or a signalfd collects them, and
 * no handler runs.
 */
#include "brevonix/tools/signals.h"

#include <signal.h>
#include <sys/signalfd.h>

namespace brvx::tools {
namespace {

sigset_t TerminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void BlockTerminationSignals() {
    sigset_t set = TerminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForTerminationSignal() {
    // Blocked here too, since an unblocked signal arriving before sigwait() would end the process
    // by its default action.
    BlockTerminationSignals();
    sigset_t set = TerminationSignals();
    int signal = 0;
    sigwait(&set, &signal);
    return signal;
}

int TerminationSignalDescriptor() {
    return BlockedSignalDescriptor({SIGINT, SIGTERM});
}

int BlockedSignalDescriptor(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : signals) sigaddset(&set, signal);
    // A signalfd receives only what is not delivered the ordinary way, so the signals are blocked
    // before it is created.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

}  // namespace brvx::tools
