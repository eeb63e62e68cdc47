// The library's whole state: sixteen device slots and a few library-wide values, prepared at load
// and released at unload. Nothing here is allocated per call.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "brevonix.h"
#include "brevonix/platform/device_file.h"
#include "brevonix/platform/event.h"
#include "brevonix/platform/module.h"
#include "brevonix/platform/named_mutex.h"
#include "brevonix/platform/notice.h"
#include "brevonix/platform/thread.h"

namespace brvx::lib {

inline constexpr unsigned kSlotCount = BRVX_MAX_DEVICES;
inline constexpr std::uint16_t kAnyDevice = BRVX_ANY_DEVICE;

struct DeviceSlot {
    std::unique_ptr<platform::AutoResetEvent> stopEvent;
    std::unique_ptr<platform::NamedMutex> ioMutex;
    // Changed only while ioMutex is held; tested without it, hence the atomic handle inside.
    platform::DeviceFile deviceHandle;
    std::unique_ptr<platform::Thread> serviceThread;
    std::atomic<const void*> serviceWindow{nullptr};
    // Set by a service thread that ended without its window, so that the start-up wait can end.
    std::atomic<bool> serviceWindowFailed{false};
    // Signalled when the service thread has its window or has failed to make one.
    std::unique_ptr<platform::AutoResetEvent> serviceWindowSettled;
    // Set while the service threads are being stopped: a probe still waiting for the unit gives
    // up, and notices still queued behind it probe nothing.
    std::atomic<bool> serviceStopping{false};
    // Whole 32-bit stores: written under libraryLock by RecordError, or by the exchange while it
    // holds ioMutex.
    std::atomic<std::int32_t> lastError{0};
    std::uint32_t deviceNumber = 0;
    // The trigger conditions the unit accepted from this program, per port, and the connection
    // (DeviceFile::connectionNumber) they were last sent on: conditions belong to a connection, so
    // the exchange sends them again on a replaced one before anything else. Under ioMutex;
    // forgotten when the unit is opened or closed.
    std::array<BrvxTrgCond, BRVX_PORT_COUNT> triggerConditions{};
    std::uint32_t conditionsConnection = 0;
    // Replaced connections that had conditions set: hits flagged on the old connection and not
    // fetched, or flagged while there was none, are lost. Counted by the exchange (one per
    // replacement, and each hit the unit says was merged into a later one), and by the event
    // thread (a failed data query); reported to the event window as lost messages by the event
    // thread; set to 0 when the unit is opened.
    std::atomic<std::uint32_t> possibleLosses{0};
    // The unit's running count of hits that overwrote a flagged port's data byte before this
    // program fetched it, as last seen in a trigger status reply, and the connection it belongs
    // to (each connection counts from 0). The exchange adds what it grew by to possibleLosses.
    // Under ioMutex; forgotten when the unit is opened or closed.
    std::uint32_t mergedSeen = 0;
    std::uint32_t mergedConnection = 0;
    std::unique_ptr<platform::Thread> eventThread;
    // The running event thread's own stop flag: set when it is to end, so that its mutex waits
    // give up. Each thread has a flag of its own, so that a thread told to stop stays stopped
    // whatever a later open does.
    std::shared_ptr<std::atomic<bool>> eventThreadStop;
    // The running event thread's notice: handed to the unit on each connection, signalled by a
    // unit that notifies, and set to wake the thread when it is to stop. Null without a thread
    // (or when the system gave no counter: the thread then asks every 10 ms).
    std::shared_ptr<platform::NoticeEvent> noticeEvent;
    // An event thread that was told to stop from within itself (a procedure it called closed the
    // unit): it ends on its own, and the next stop, open or unload joins it.
    std::unique_ptr<platform::Thread> retiredEventThread;
    const void* notifyWindow = nullptr;
    std::uint32_t notifyMessage = 0;
    std::array<char, 24> devicePath{};
};

struct LibraryState {
    std::array<DeviceSlot, kSlotCount> deviceSlots;
    std::mutex libraryLock;
    // Serialises brvx_init and brvx_done, and is held while they wait for the service threads,
    // so that libraryLock itself is only ever held for a moment.
    std::mutex serviceLock;
    std::atomic<std::int32_t> globalLastError{0};
    platform::ModuleHandle moduleHandle = nullptr;
    std::atomic<std::uint32_t> libraryVersion{0};
    std::atomic<std::uint32_t> driverVersion{0};
    // 1 while the service threads run, else 0; under libraryLock.
    std::int32_t serviceStartCount = 0;
    // False when the load-time attach failed: the library then stays loaded in its host program,
    // and the calls that would need the slots' objects fail with BRVX_SYSTEM_ERROR.
    std::atomic<bool> attached{false};
};

// The one instance. It is never destroyed: unload releases its objects explicitly, whatever order
// the run time tears static objects down in.
LibraryState& TheLibraryState();

inline bool LibraryAttached() {
    return TheLibraryState().attached.load(std::memory_order_acquire);
}

inline DeviceSlot& SlotOf(unsigned device) {
    return TheLibraryState().deviceSlots[device];
}

// The low 16 bits of a 32-bit device argument.
inline std::uint16_t DeviceNumberOf(std::uint32_t argument) {
    return static_cast<std::uint16_t>(argument & 0xFFFF);
}
inline bool IsSlotNumber(std::uint16_t device) {
    return device < kSlotCount;
}

}  // namespace brvx::lib
