// The socket steps of a device file's transfers: the transfer limit on the monotonic clock, and
// the time the kernel queued a received message.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>

#include "brevonix/platform/device_file.h"
#include "wall_clock.h"

namespace brvx::platform::linux_impl {

inline void SetSocketLimits(int fd, std::int64_t ns) {
    timeval limit{static_cast<time_t>(ns / 1'000'000'000),
                  static_cast<suseconds_t>((ns % 1'000'000'000) / 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

inline std::int64_t TransferLimitNs() {
    return std::int64_t{TransferTimeoutMs()} * 1'000'000;
}

inline void ApplyTransferTimeout(int fd) {
    SetSocketLimits(fd, TransferLimitNs());
}

// A deadline of one transfer limit from now, or none when the limit is off.
inline DeviceFile::Deadline NewDeadline() {
    std::int64_t limit = TransferLimitNs();
    return {limit ? wall_clock::ClockNs(CLOCK_MONOTONIC) + limit : 0, true};
}

// Runs one blocking socket call (retried while a signal interrupts it) against deadline: the first
// call of a fresh deadline waits for the socket's own limit, which is the whole of it; every later
// call (a retry, or the next message after one that was dropped) waits only for what is left, so
// that neither signals nor dropped messages stretch the limit. The socket's own limit is put back
// afterwards when it was shortened.
template <typename Call>
ssize_t CallBeforeDeadline(int fd, DeviceFile::Deadline& deadline, Call call) {
    bool shortened = false;
    ssize_t result;
    for (;;) {
        if (!deadline.fresh && deadline.endNs != 0) {
            std::int64_t left = deadline.endNs - wall_clock::ClockNs(CLOCK_MONOTONIC);
            if (left < 1000) {  // a zero timeval would mean no limit at all
                errno = EAGAIN;
                result = -1;
                break;
            }
            SetSocketLimits(fd, left);
            shortened = true;
        }
        deadline.fresh = false;
        result = call();
        if (result >= 0 || errno != EINTR) break;
    }
    if (shortened) {
        int error = errno;
        ApplyTransferTimeout(fd);
        errno = error;
    }
    return result;
}

// When the kernel queued the message, or nothing when it did not say.
inline std::optional<std::int64_t> QueuedAtNs(msghdr& message) {
    for (cmsghdr* control = CMSG_FIRSTHDR(&message); control;
         control = CMSG_NXTHDR(&message, control)) {
        if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(control), sizeof stamp);
        return wall_clock::AfterTestStep(std::int64_t{stamp.tv_sec} * 1'000'000'000 +
                                         stamp.tv_nsec);
    }
    return std::nullopt;
}

}  // namespace brvx::platform::linux_impl
