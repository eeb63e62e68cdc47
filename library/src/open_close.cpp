#include "open_close.h"

#include "brevonix.h"
#include "brevonix/platform/device_change.h"
#include "brevonix/platform/window.h"
#include "commands.h"
#include "errors.h"

namespace brvx::lib {
namespace {

constexpr std::uint32_t kPollIntervalMs = 10;
// The event thread waits for its unit's mutex in slices of this length, so that a close or an
// unload never waits on it for longer, whoever holds the unit.
constexpr std::uint32_t kEventMutexSliceMs = 50;

// An opening starts, and a closing ends, without trigger conditions to restore or losses to
// report. Under ioMutex.
void ForgetConditions(DeviceSlot& slot) {
    slot.triggerConditions = {};
    slot.possibleLosses.store(0, std::memory_order_relaxed);
    slot.mergedSeen = 0;
    slot.mergedConnection = 0;
}

// Takes the slot's mutex and opens its file. 0 opened, 1 wait failed, 2 no unit, 3 in use.
std::int32_t TryOpenSlot(DeviceSlot& slot, const platform::NoticeEvent* notice) {
    platform::MutexHold hold(*slot.ioMutex);
    if (!hold.acquired()) return BRVX_SYSTEM_ERROR;
    if (slot.deviceHandle.isOpen()) return BRVX_DEVICE_IN_USE;
    if (!slot.deviceHandle.open(slot.devicePath.data())) return BRVX_DEVICE_NOT_FOUND;
    // Without a copy of the notice the unit is asked every 10 ms, as a unit that gives none is.
    if (notice) slot.deviceHandle.setNoticeDescriptor(notice->descriptor());
    ForgetConditions(slot);
    return BRVX_SUCCEEDED;
}

bool SendOpeningSequence(std::uint16_t device) {
    return SendCommand(device, OP_OPEN_BEGIN) && SendCommand(device, OP_OPEN) &&
           SendCommand(device, OP_SET_FILTER_COUNT, {{kParamCount, 0}}) &&
           SendCommand(device, OP_SET_FILTER_INTERVAL, {{kParamInterval, 0}}) &&
           SendCommand(device, OP_SET_FILTER_END);
}

MutexWait EventThreadWait(const std::atomic<bool>& stop) {
    return MutexWait{kEventMutexSliceMs, &stop};
}

// Reports to the event window what the slot counted as lost since the last report: hits a
// replaced connection took with it, failed data queries, and hits the unit merged into later ones.
// Called before each hit is posted, so that the losses come before the hit that followed them.
class LossReport {
  public:
    void flush(const DeviceSlot& slot) {
        std::uint32_t losses = slot.possibleLosses.load(std::memory_order_acquire);
        if (losses > reported_) platform::ReportLostMessages(slot.notifyWindow, losses - reported_);
        reported_ = losses;
    }

  private:
    std::uint32_t reported_ = 0;
};

// False when a data query failed: that port is skipped this round, its flag perhaps still set.
bool PostFlaggedPorts(DeviceSlot& slot, std::uint8_t flagged, const std::atomic<bool>& stop,
                      LossReport& losses) {
    bool fetchedAll = true;
    for (unsigned port = 0; port < kPortCount; ++port) {
        // Closed by a procedure that one of these posts reached: nothing more goes out.
        if (stop.load(std::memory_order_acquire)) return fetchedAll;
        if (!(flagged & (1u << port))) continue;
        std::uint8_t data = 0;
        if (!QueryByte(slot.deviceNumber, OP_GET_PORT_EVENT,
                       {{kParamPort, static_cast<std::uint8_t>(port)}}, &data,
                       EventThreadWait(stop))) {
            // A failed data query skips this port only. The unit may have cleared the flag and
            // its data byte with it: a possible loss, reported with the next round's.
            slot.possibleLosses.fetch_add(1, std::memory_order_release);
            fetchedAll = false;
            continue;
        }
        losses.flush(slot);  // the bytes this one overwrote, counted by its own reply
        platform::PostMessage(slot.notifyWindow, slot.notifyMessage, port, data);
    }
    return fetchedAll;
}

// A unit that notifies wakes the thread when the connection's trigger status gained a flag or the
// connection ended; the notices counted are taken before the status is asked, so that a flag
// gained meanwhile wakes the thread again. A flag already set gains nothing, so after a round that
// failed to fetch what was flagged the thread also asks again in 10 ms by itself. Any other unit
// is asked every 10 ms.
// The connection's end wakes it too: a driver that died signals nothing.
void AwaitNextRound(DeviceSlot& slot, platform::NoticeEvent* notice, bool lastRoundComplete) {
    if (notice && slot.deviceHandle.unitNotifies())
        notice->wait(lastRoundComplete ? platform::NoticeEvent::kInfinite : kPollIntervalMs,
                     slot.deviceHandle.hangUpDescriptor());
    else
        slot.stopEvent->wait(kPollIntervalMs);
}

// A unit whose driver died is gone as a pulled one is, but its device file stays until a driver
// serves the unit again: the program gets the record of a pull, as the device-change watcher posts
// for a device file that goes (and the record of an arrival when the new driver's appears). A
// driver that ends its connections before it removes the file is found both ways: the record is
// posted once.
void ReportDriverDeath(const DeviceSlot& slot) {
    platform::PostDeviceChange(platform::DBT_DEVICEREMOVECOMPLETE, slot.deviceNumber);
}

}  // namespace

std::int32_t OpenDeviceFile(std::uint16_t* device, const platform::NoticeEvent* notice) {
    if (*device == kAnyDevice) {
        for (unsigned number = 0; number < kSlotCount; ++number) {
            if (TryOpenSlot(SlotOf(number), notice) == BRVX_SUCCEEDED) {
                *device = static_cast<std::uint16_t>(number);
                return BRVX_SUCCEEDED;
            }
        }
        return BRVX_DEVICE_NOT_FOUND;  // also when every present unit was in use
    }
    if (!IsSlotNumber(*device)) return BRVX_INVALID_DEVICE;
    return TryOpenSlot(SlotOf(*device), notice);
}

CloseOutcome CloseAtUnit(DeviceSlot& slot) {
    if (!slot.deviceHandle.isOpen()) return {BRVX_INVALID_DEVICE, true};  // sends nothing
    platform::WaitResult waited = slot.ioMutex->wait(BoundedMutexWaitMs());
    if (waited != platform::WaitResult::Acquired) {
        // A previous owner that died mid-exchange may have left the connection half-way.
        if (waited == platform::WaitResult::Abandoned) slot.deviceHandle.markOutOfStep();
        return {BRVX_SYSTEM_ERROR, false};
    }
    MutexRelease release(*slot.ioMutex);
    // A unit pulled out is dropped by the first exchange that finds it gone, this close's own or
    // an earlier one (or by the device-change probe): the slot is closed, with the removal code.
    if (!slot.deviceHandle.isOpen()) return {BRVX_INVALID_DEVICE, true};
    StatusBlock reply;  // its status stays 0 when no reply came
    bool accepted = ExchangeCommand(slot, MakeCommand(OP_CLOSE), nullptr, &reply);
    if (!slot.deviceHandle.isOpen()) return {BRVX_INVALID_DEVICE, true};
    std::int32_t code = slot.lastError.load(std::memory_order_relaxed);
    if (!accepted && reply.status() != 0) return {code, false};  // refused: the unit stays open
    // Taken, or no answer within the transfer limit: the file is closed either way, so that a
    // unit that never answers can still be closed and opened again.
    ForgetConditions(slot);
    slot.deviceHandle.close();
    return {accepted ? BRVX_SUCCEEDED : code, true};
}

void EventThread(DeviceSlot* slot, const std::atomic<bool>* stop, platform::NoticeEvent* notice) {
    LossReport losses;
    // The wait is not shortened by the poll's own time: polls come 10 ms plus their exchanges
    // apart. The stop event and the notice only wake the thread; its own flag says whether to end.
    bool lastRoundComplete = true;
    bool deathReported = false;
    for (;;) {
        AwaitNextRound(*slot, notice, lastRoundComplete);
        if (stop->load(std::memory_order_acquire)) return;
        // An ended connection is replaced by the round's exchange, which also finds whether a
        // driver still serves the unit.
        if (slot->deviceHandle.connectionEnded()) slot->deviceHandle.markOutOfStep();
        std::uint8_t flagged = 0;  // stays 0 when the query fails
        lastRoundComplete =
            QueryByte(slot->deviceNumber, OP_GET_TRG_STATUS, {}, &flagged, EventThreadWait(*stop));
        // Hits a replaced connection took with it are reported before the new connection's.
        losses.flush(*slot);
        if (flagged & BRVX_ALL_PORTS)
            lastRoundComplete =
                PostFlaggedPorts(*slot, flagged, *stop, losses) && lastRoundComplete;
        losses.flush(*slot);  // a failed data query's, and merges a skipped port's reply told
        if (!deathReported && slot->deviceHandle.driverDied()) {
            deathReported = true;
            ReportDriverDeath(*slot);
        }
    }
}

namespace {

void JoinRetiredEventThread(DeviceSlot& slot) {
    if (!slot.retiredEventThread || slot.retiredEventThread->id() == platform::CurrentThreadId())
        return;
    slot.retiredEventThread->join();
    slot.retiredEventThread.reset();
}

}  // namespace

bool StartEventThread(DeviceSlot& slot, const EventDelivery& delivery) {
    slot.notifyWindow = delivery.window;
    slot.notifyMessage = delivery.message;
    slot.eventThreadStop = std::make_shared<std::atomic<bool>>(false);
    slot.noticeEvent = delivery.notice;
    DeviceSlot* target = &slot;
    slot.eventThread =
        platform::Thread::start([target, stop = slot.eventThreadStop, notice = delivery.notice] {
            EventThread(target, stop.get(), notice.get());
        });
    return slot.eventThread != nullptr;
}

void StopEventThread(DeviceSlot& slot) {
    JoinRetiredEventThread(slot);
    if (!slot.eventThread) return;
    slot.eventThreadStop->store(true, std::memory_order_release);
    slot.stopEvent->set();
    if (slot.noticeEvent) slot.noticeEvent->set();
    // Closed from its own thread (a procedure called with one of its posts): the thread cannot
    // wait for itself. It ends when that call returns, and still reads its window until then.
    if (slot.eventThread->id() == platform::CurrentThreadId()) {
        slot.retiredEventThread = std::move(slot.eventThread);
        return;
    }
    slot.eventThread->join();
    slot.eventThread.reset();
    slot.eventThreadStop.reset();
    slot.noticeEvent.reset();
    slot.notifyWindow = nullptr;
    slot.notifyMessage = 0;
}

}  // namespace brvx::lib

using namespace brvx::lib;

extern "C" BRVX_API int32_t BrvxCreate(uint16_t* device, BrvxWindowHandle window,
                                       uint32_t message) {
    if (device == nullptr || (*device != kAnyDevice && !IsSlotNumber(*device))) {
        RecordGlobalError(BRVX_INVALID_ARGUMENT);
        return 0;
    }
    if (!LibraryAttached()) {
        RecordGlobalError(BRVX_SYSTEM_ERROR);
        return 0;
    }
    std::shared_ptr<brvx::platform::NoticeEvent> notice;
    if (window != nullptr) notice = brvx::platform::NoticeEvent::create();
    if (std::int32_t code = OpenDeviceFile(device, notice.get()); code != BRVX_SUCCEEDED) {
        RecordGlobalError(code);
        return 0;
    }
    DeviceSlot& slot = SlotOf(*device);
    // A slot dropped by the device-change handling may still run the event thread of its previous
    // opening; it is stopped here rather than left polling and posting until unload.
    StopEventThread(slot);
    slot.notifyWindow = nullptr;
    slot.notifyMessage = message;
    if (window != nullptr && !StartEventThread(slot, {window, message, notice})) {
        RecordGlobalError(BRVX_SYSTEM_ERROR);
        return 0;
    }
    return SendOpeningSequence(*device) ? 1 : 0;
}

extern "C" BRVX_API int32_t BrvxClose(uint32_t device) {
    std::uint16_t number = DeviceNumberOf(device);
    if (!IsSlotNumber(number)) {
        RecordGlobalError(BRVX_INVALID_ARGUMENT);
        return 0;
    }
    DeviceSlot& slot = SlotOf(number);
    const EventDelivery delivery{slot.notifyWindow, slot.notifyMessage, slot.noticeEvent};
    StopEventThread(slot);
    // The waits on the way out are bounded: a process stopped while it holds the unit makes the
    // close fail after the transfer limit, and the close can be repeated.
    CloseOutcome outcome = CloseAtUnit(slot);
    if (outcome.code != BRVX_SUCCEEDED) RecordError(number, outcome.code);
    if (outcome.closed) return outcome.code == BRVX_SUCCEEDED ? 1 : 0;
    // Still open: its events flow again until a close succeeds. (A close from within the event
    // thread's own procedure leaves that thread to end by itself, and starts none.)
    if (delivery.window != nullptr && !slot.retiredEventThread) StartEventThread(slot, delivery);
    return 0;
}
