#include "service.h"

#include <algorithm>

#include "brevonix.h"
#include "brevonix/platform/clock.h"
#include "errors.h"
#include "exchange.h"

namespace brvx::lib {
namespace {

constexpr std::uint32_t kStartupPollMs = 30;
// A probe waits for its unit's mutex in slices of this length, so that it notices a stop soon.
constexpr std::uint32_t kProbeWaitSliceMs = 50;

bool ServiceThreadEnded(const DeviceSlot& slot) {
    return slot.serviceWindowFailed.load(std::memory_order_acquire);
}

bool Stopping(const DeviceSlot& slot) {
    return slot.serviceStopping.load(std::memory_order_acquire);
}

// Up to the transfer limit, and given up as soon as the threads are told to stop: brvx_done,
// which waits for this thread and every notice still queued for it, is bounded by one limit in
// all, not by one per notice.
platform::WaitResult WaitForProbe(DeviceSlot& slot) {
    const std::uint32_t limit = BoundedMutexWaitMs();
    const std::uint32_t start = platform::TickCount();
    for (;;) {
        const std::uint32_t waited = platform::TickCount() - start;
        if (Stopping(slot) || (limit != platform::NamedMutex::kInfinite && waited >= limit))
            return platform::WaitResult::TimedOut;
        std::uint32_t slice = kProbeWaitSliceMs;
        if (limit != platform::NamedMutex::kInfinite) slice = std::min(slice, limit - waited);
        platform::WaitResult result = slot.ioMutex->wait(slice);
        if (result != platform::WaitResult::TimedOut) return result;
    }
}

class ProbeHold {
  public:
    explicit ProbeHold(DeviceSlot& slot) : slot_(slot), result_(WaitForProbe(slot)) {}
    ~ProbeHold() {
        if (acquired()) slot_.ioMutex->release();
    }
    ProbeHold(const ProbeHold&) = delete;
    ProbeHold& operator=(const ProbeHold&) = delete;
    bool acquired() const { return result_ == platform::WaitResult::Acquired; }

  private:
    DeviceSlot& slot_;
    platform::WaitResult result_;
};

}  // namespace

bool RegisterServiceClass() {
    platform::ModuleHandle module = TheLibraryState().moduleHandle;
    if (platform::WindowClassExists(kServiceClassName, module)) return true;
    return platform::RegisterWindowClass(kServiceClassName, module, ServiceWindowProc);
}

void ServiceThread(DeviceSlot* slot) {
    platform::WindowHandle window =
        platform::CreateWindow(kServiceClassName, TheLibraryState().moduleHandle);
    if (window == nullptr) {
        slot->serviceWindowFailed.store(true, std::memory_order_release);
        slot->serviceWindowSettled->set();
        return;
    }
    platform::SetWindowUserData(window, slot);
    slot->serviceWindow.store(window, std::memory_order_release);
    slot->serviceWindowSettled->set();
    platform::Message message;
    while (platform::GetMessage(message)) {
        platform::DispatchMessage(message);
    }
    if (platform::DestroyWindow(window))
        slot->serviceWindow.store(nullptr, std::memory_order_release);
}

platform::LResult ServiceWindowProc(platform::WindowHandle window, std::uint32_t message,
                                    platform::WParam wParam, platform::LParam lParam) {
    if (message != platform::WM_DEVICECHANGE)
        return platform::DefaultWindowProc(window, message, wParam, lParam);
    auto* slot = static_cast<DeviceSlot*>(platform::WindowUserData(window));
    if (slot == nullptr || Stopping(*slot) || !slot->deviceHandle.isOpen()) return 0;
    ProbeHold hold(*slot);
    if (!hold.acquired()) return 0;
    const Command probe = MakeCommand(OP_PROBE);
    // A unit that has gone, or that refuses the probe, is dropped; the exchange's code stays.
    if (!ExchangeCommand(*slot, probe, nullptr, nullptr)) slot->deviceHandle.close();
    return 0;
}

bool WaitForServiceWindows(unsigned n) {
    for (;;) {
        unsigned ready = 0;
        for (unsigned k = 0; k < n; ++k) {
            const DeviceSlot& slot = SlotOf(k);
            if (slot.serviceWindow.load(std::memory_order_acquire) != nullptr)
                ++ready;
            else if (ServiceThreadEnded(slot))
                return false;
        }
        if (ready == n) return true;
        platform::SleepMs(kStartupPollMs);
    }
}

void StopServiceThreads(unsigned n) {
    for (unsigned k = 0; k < n; ++k)
        SlotOf(k).serviceStopping.store(true, std::memory_order_release);
    for (unsigned k = 0; k < n; ++k) {
        DeviceSlot& slot = SlotOf(k);
        if (!slot.serviceThread) continue;
        // A thread still starting gets its window (or fails) shortly; only then can it be told.
        while (slot.serviceWindow.load(std::memory_order_acquire) == nullptr &&
               !ServiceThreadEnded(slot))
            slot.serviceWindowSettled->wait(platform::AutoResetEvent::kInfinite);
        if (auto window = slot.serviceWindow.load(std::memory_order_acquire))
            platform::PostMessage(window, platform::WM_QUIT, 0, 0);
    }
    for (unsigned k = 0; k < n; ++k) {
        DeviceSlot& slot = SlotOf(k);
        if (slot.serviceThread) slot.serviceThread->join();
        slot.serviceThread.reset();
        slot.serviceWindowFailed.store(false);
        slot.serviceStopping.store(false, std::memory_order_release);
    }
}

}  // namespace brvx::lib

using namespace brvx::lib;

namespace {

bool ServiceThreadsRunning() {
    LibraryState& state = TheLibraryState();
    std::lock_guard lock(state.libraryLock);
    return state.serviceStartCount != 0;
}

void SetServiceThreadsRunning(bool running) {
    LibraryState& state = TheLibraryState();
    std::lock_guard lock(state.libraryLock);
    state.serviceStartCount = running ? 1 : 0;
}

}  // namespace

// Both hold serviceLock, not libraryLock, while they wait for the service threads: a probe stuck
// with a silent unit must not hold up error codes and argument checks on every other unit.
extern "C" BRVX_API int32_t brvx_init(void) {
    std::lock_guard serialised(TheLibraryState().serviceLock);
    if (ServiceThreadsRunning()) return 1;
    // Every failure leaves nothing started, and says why in the library-wide code.
    auto fail = [] {
        RecordGlobalError(BRVX_SYSTEM_ERROR);
        return 0;
    };
    if (!LibraryAttached() || !RegisterServiceClass()) return fail();
    for (unsigned k = 0; k < kSlotCount; ++k) {
        DeviceSlot* slot = &SlotOf(k);
        slot->serviceThread = brvx::platform::Thread::start([slot] { ServiceThread(slot); });
        if (!slot->serviceThread) {
            WaitForServiceWindows(k);
            StopServiceThreads(k);
            return fail();
        }
    }
    // A thread that could not create its window would leave this wait without end: the start is
    // undone instead, as for a thread that could not be started.
    if (!WaitForServiceWindows(kSlotCount)) {
        StopServiceThreads(kSlotCount);
        return fail();
    }
    SetServiceThreadsRunning(true);
    return 1;
}

extern "C" BRVX_API int32_t brvx_done(void) {
    std::lock_guard serialised(TheLibraryState().serviceLock);
    if (ServiceThreadsRunning()) {
        StopServiceThreads(kSlotCount);
        SetServiceThreadsRunning(false);
    }
    return 1;
}
