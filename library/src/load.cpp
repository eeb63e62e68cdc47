#include "load.h"

#include <cstdio>

#include "brevonix/platform/fork.h"
#include "brevonix/platform/system_check.h"
#include "brevonix/protocol/names.h"
#include "exchange.h"
#include "open_close.h"
#include "service.h"
#include "slots.h"
#include "version.h"

namespace brvx::lib {
namespace {

constexpr const char* kMutexNamePrefix = "brevonix/mutex/ioblock";
// Device files are named the way the unit's driver publishes them, in the device namespace.
constexpr const char* kDeviceNamespace = "\\\\.\\";

bool PrepareSlot(DeviceSlot& slot, unsigned number) {
    slot.stopEvent = std::make_unique<platform::AutoResetEvent>();
    slot.serviceWindowSettled = std::make_unique<platform::AutoResetEvent>();
    char mutexName[40];
    std::snprintf(mutexName, sizeof mutexName, "%s%u", kMutexNamePrefix, number);
    slot.ioMutex = platform::NamedMutex::open(mutexName);
    if (!slot.ioMutex) return false;
    slot.lastError.store(0);
    slot.deviceNumber = number;
    std::snprintf(slot.devicePath.data(), slot.devicePath.size(), "%s%s%u", kDeviceNamespace,
                  protocol::kDeviceFileName, number);
    return true;
}

// Around fork(): the child keeps the slots and their open units (each reconnects on first use,
// never sharing its parent's connection) but none of the library's threads, so it starts with no
// event thread and no service threads, and with locks that nobody holds.
void PrepareFork() {
    TheLibraryState().serviceLock.lock();
    TheLibraryState().libraryLock.lock();
}

void AfterForkInParent() {
    TheLibraryState().libraryLock.unlock();
    TheLibraryState().serviceLock.unlock();
}

void AfterForkInChild() {
    LibraryState& state = TheLibraryState();
    for (DeviceSlot& slot : state.deviceSlots) {
        if (slot.eventThread) slot.eventThread->forgetAfterFork();
        slot.eventThread.reset();
        if (slot.retiredEventThread) slot.retiredEventThread->forgetAfterFork();
        slot.retiredEventThread.reset();
        slot.notifyWindow = nullptr;
        slot.notifyMessage = 0;
        // No thread waits for notices in the child; its connections hand the unit none. The
        // forgotten event thread still holds the notice: its descriptor is closed here.
        if (slot.noticeEvent) slot.noticeEvent->closeAfterFork();
        slot.noticeEvent.reset();
        if (slot.stopEvent) slot.stopEvent->resetAfterFork();
        if (slot.serviceThread) slot.serviceThread->forgetAfterFork();
        slot.serviceThread.reset();
        slot.serviceWindow.store(nullptr);
        slot.serviceWindowFailed.store(false);
        slot.serviceStopping.store(false);
        if (slot.serviceWindowSettled) slot.serviceWindowSettled->resetAfterFork();
    }
    state.serviceStartCount = 0;
    AfterForkInParent();
}

constexpr platform::ForkHandlers kForkHandlers{&PrepareFork, &AfterForkInParent, &AfterForkInChild};

}  // namespace

bool LibraryAttach(platform::ModuleHandle module) {
    LibraryState& state = TheLibraryState();
    state.moduleHandle = module;
    if (!platform::CheckPlatform()) return false;
    state.globalLastError.store(0);
    for (unsigned number = 0; number < kSlotCount; ++number) {
        if (!PrepareSlot(state.deviceSlots[number], number)) {
            LibraryDetach();
            return false;
        }
    }
    ReadVersions();  // a failed read leaves the value 0 and does not fail the load
    platform::AddForkHandlers(kForkHandlers);
    state.attached.store(true, std::memory_order_release);
    return true;
}

void LibraryDetach() {
    LibraryState& state = TheLibraryState();
    state.attached.store(false, std::memory_order_release);
    platform::RemoveForkHandlers(kForkHandlers);
    // A thread left running in unloaded code would crash the program, so unload ends them.
    for (DeviceSlot& slot : state.deviceSlots)
        if (slot.stopEvent) StopEventThread(slot);
    if (state.serviceStartCount != 0) {
        StopServiceThreads(kSlotCount);
        state.serviceStartCount = 0;
    }
    for (DeviceSlot& slot : state.deviceSlots) {
        if (!slot.deviceHandle.isOpen() || !slot.ioMutex) continue;
        // The wait is bounded, so that a unit gone silent under another process cannot keep this
        // one from exiting. Whatever the wait says, the connection is this process's own to close.
        platform::MutexHold hold(*slot.ioMutex, BoundedMutexWaitMs());
        slot.deviceHandle.close();
    }
    for (DeviceSlot& slot : state.deviceSlots) {
        slot.ioMutex.reset();
        slot.stopEvent.reset();
        slot.eventThreadStop.reset();
        slot.serviceWindowSettled.reset();
    }
}

}  // namespace brvx::lib
