#include "load.h"

#include <cstdio>

#include "brevonix/platform/system_check.h"
#include "open_close.h"
#include "service.h"
#include "slots.h"
#include "version.h"

namespace brvx::lib {
namespace {

constexpr const char* kMutexNamePrefix = "brevonix/mutex/ioblock";
constexpr const char* kDevicePathPrefix = "\\\\.\\BrevonixDevice";

bool PrepareSlot(DeviceSlot& slot, unsigned number) {
    slot.stopEvent = std::make_unique<platform::AutoResetEvent>();
    char mutexName[40];
    std::snprintf(mutexName, sizeof mutexName, "%s%u", kMutexNamePrefix, number);
    slot.ioMutex = platform::NamedMutex::open(mutexName);
    if (!slot.ioMutex) return false;
    slot.lastError.store(0);
    slot.deviceNumber = number;
    std::snprintf(slot.devicePath.data(), slot.devicePath.size(), "%s%u", kDevicePathPrefix,
                  number);
    return true;
}

}  // namespace

bool LibraryAttach(platform::ModuleHandle module) {
    LibraryState& state = library();
    state.moduleHandle = module;
    if (!platform::checkPlatform()) return false;
    state.globalLastError.store(0);
    for (unsigned number = 0; number < kSlotCount; ++number) {
        if (!PrepareSlot(state.deviceSlots[number], number)) {
            LibraryDetach();
            return false;
        }
    }
    ReadVersions();  // a failed read leaves the value 0 and does not fail the load
    return true;
}

void LibraryDetach() {
    LibraryState& state = library();
    // A thread left running in unloaded code would crash the program, so unload ends them.
    for (DeviceSlot& slot : state.deviceSlots)
        if (slot.stopEvent) StopEventThread(slot);
    if (state.serviceStartCount != 0) {
        StopServiceThreads(kSlotCount);
        state.serviceStartCount = 0;
    }
    for (DeviceSlot& slot : state.deviceSlots) {
        if (!slot.deviceHandle.isOpen() || !slot.ioMutex) continue;
        // An abandoned wait has already repaired and released the mutex; closing our own handle
        // is still right.
        platform::MutexHold hold(*slot.ioMutex);
        slot.deviceHandle.close();
    }
    for (DeviceSlot& slot : state.deviceSlots) {
        slot.ioMutex.reset();
        slot.stopEvent.reset();
    }
}

bool LibraryEntry(platform::ModuleHandle module, ModuleEvent event) {
    switch (event) {
        case ModuleEvent::ProcessAttach:
            return LibraryAttach(module);
        case ModuleEvent::ProcessDetach:
            LibraryDetach();
            return true;
    }
    return true;
}

}  // namespace brvx::lib
