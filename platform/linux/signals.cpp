/*
 * Takes SIGINT and SIGTERM synchronously, through a blocking wait or a pollable descriptor; both
 * paths block the signals in the calling thread first, as their default action would otherwise end
 * the process.
 */
#include "brevonix/platform/signals.h"

#include <signal.h>
#include <sys/signalfd.h>

#include "errno_error.h"

namespace brvx::platform {
namespace {

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

// Threads started afterwards inherit this mask, so call it before creating them.
void blockTerminationSignals() {
    sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int waitForTerminationSignal() {
    blockTerminationSignals();
    sigset_t set = terminationSignals();
    int signal = 0;
    sigwait(&set, &signal);
    return signal;
}

int terminationSignalDescriptor() {
    blockTerminationSignals();
    sigset_t set = terminationSignals();
    int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) linux_impl::recordErrno();
    return fd;
}

}  // namespace brvx::platform
