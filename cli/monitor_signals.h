// The signals that end `brevonix monitor` or resize its view, taken from a descriptor.
#pragma once

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "brevonix/tools/signals.h"
#include "unit.h"

namespace brvx::cli {

// The signals that end the monitor (SIGINT, SIGTERM, SIGHUP, SIGPIPE) or resize it (SIGWINCH),
// blocked before the library starts a thread and taken from a descriptor.
class MonitorSignals {
  public:
    MonitorSignals() {
        fd_ = tools::BlockedSignalDescriptor({SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGWINCH});
        if (fd_ < 0)
            throw CommandError(kExitUnitError,
                               std::string("cannot wait for signals: ") + std::strerror(errno));
    }
    ~MonitorSignals() { close(fd_); }
    MonitorSignals(const MonitorSignals&) = delete;
    MonitorSignals& operator=(const MonitorSignals&) = delete;
    int fd() const { return fd_; }
    // The waiting signal's number, 0 when none.
    int take() {
        signalfd_siginfo info{};
        return read(fd_, &info, sizeof info) == sizeof info ? static_cast<int>(info.ssi_signo) : 0;
    }

  private:
    int fd_ = -1;
};

}  // namespace brvx::cli
