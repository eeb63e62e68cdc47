// A notice a unit driver gives: a counter with a descriptor, handed to the driver with a command
// block (DeviceFile::setNoticeDescriptor), which the driver signals when the connection's trigger
// status gains a flag and when it ends the connection. This process sets it too, to wake the
// waiter (a stop).
#pragma once

#include <cstdint>
#include <memory>

#include "brevonix/platform/export.h"

namespace brvx::platform {

class BRVX_PLATFORM_API NoticeEvent {
  public:
    static constexpr std::uint32_t kInfinite = 0xFFFFFFFF;
    // Null with the error recorded when the system gives no counter.
    static std::unique_ptr<NoticeEvent> create();
    ~NoticeEvent();
    NoticeEvent(const NoticeEvent&) = delete;
    NoticeEvent& operator=(const NoticeEvent&) = delete;

    int descriptor() const { return fd_; }
    void set();
    // Waits up to timeoutMs for a notice, or for alsoReadable (when not -1) to become readable,
    // and takes every notice counted so far. True when either came.
    bool wait(std::uint32_t timeoutMs, int alsoReadable = -1);

    // In a forked child: closes the counter's descriptor now. The object itself may still be held
    // by a thread the child forgot (and never destroys), which would otherwise keep the
    // descriptor open for the child's whole life.
    void closeAfterFork();

  private:
    explicit NoticeEvent(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace brvx::platform
