#include <modbus/modbus.h>

#include <algorithm>

#include "tables.h"

namespace brvx::gateway {
namespace {

constexpr unsigned kTriggerFields = 3;  // mode, mask, data: a port's trigger condition
constexpr unsigned kPortsEnd = kHoldingPorts + kPorts;

bool IsTriggerField(unsigned address) {
    return address >= kHoldingTriggers && address < kHoldingTriggers + kTriggerFields * kPorts;
}

std::uint16_t HoldingLimit(unsigned address) {
    if (address == kHoldingDirections || address == kHoldingClearHits) return kAllPortsMask;
    if (address == kHoldingWatchdogCycle) return BRVX_MAX_WDT_CYCLE;
    if (address == kHoldingFilterInterval) return BRVX_MAX_FILTER_INTERVAL;
    if (address == kHoldingWatchdogReset) return 0xFFFF;
    if (IsTriggerField(address) && (address - kHoldingTriggers) % kTriggerFields == 0)
        return BRVX_TRG_OR;
    return 0xFF;
}

// What one request writes to the filter and the trigger conditions: sent to the unit once, after
// every register of the request, with every field it set.
struct Staged {
    UnitSettings next;
    bool filter = false;
    bool triggers[kPorts] = {};
};

// One register: ports, directions, watchdog and time-over values go to the unit at once; the
// filter's and the trigger conditions' fields wait in staged.
Outcome WriteRegister(std::uint16_t device, UnitSettings& s, HitCounters& counters, unsigned at,
                      std::uint8_t byte, Staged& staged) {
    Outcome o = kDone;
    if (at < kPortsEnd) {
        o = UnitPool::outcomeOf(device, BrvxOutPort(device, at - kHoldingPorts, byte));
    } else if (at == kHoldingDirections) {
        o = UnitPool::outcomeOf(device, BrvxSetDirections(device, byte));
    } else if (at == kHoldingWatchdogCycle) {
        o = UnitPool::outcomeOf(device, BrvxSetWdt(device, byte));
        if (!o) s.watchdogCycle = byte;
    } else if (at == kHoldingWatchdogReset) {
        o = UnitPool::outcomeOf(device, BrvxResetWdt(device));
    } else if (at < kHoldingDefaultOutputs + kPorts) {
        unsigned port = at - kHoldingDefaultOutputs;
        o = UnitPool::outcomeOf(device, BrvxSetDefaultOutput(device, port, byte));
        if (!o) s.defaultOutputs[port] = byte;
    } else if (at == kHoldingFilterInterval || at == kHoldingFilterCount) {
        (at == kHoldingFilterInterval ? staged.next.filterInterval : staged.next.filterCount) =
            byte;
        staged.filter = true;
    } else if (at == kHoldingClearHits) {
        for (unsigned port = 0; port < kPorts; ++port)
            if (byte & (1u << port)) counters.totals[port] = 0;
    } else {
        unsigned port = (at - kHoldingTriggers) / kTriggerFields;
        BrvxTrgCond& t = staged.next.triggers[port];
        std::uint8_t* fields[kTriggerFields] = {&t.mode, &t.mask, &t.data};
        *fields[(at - kHoldingTriggers) % kTriggerFields] = byte;
        staged.triggers[port] = true;
    }
    return o;
}

Outcome SendStaged(std::uint16_t device, UnitSettings& s, const Staged& staged) {
    if (staged.filter) {
        if (Outcome o = UnitPool::outcomeOf(
                device, BrvxSetFilter(device, staged.next.filterInterval, staged.next.filterCount)))
            return o;
        s.filterInterval = staged.next.filterInterval;
        s.filterCount = staged.next.filterCount;
    }
    for (unsigned port = 0; port < kPorts; ++port) {
        if (!staged.triggers[port]) continue;
        const BrvxTrgCond* condition = &staged.next.triggers[port];
        if (Outcome o = UnitPool::outcomeOf(device, BrvxSetTrgCond(device, port, condition)))
            return o;
        s.triggers[port] = staged.next.triggers[port];
    }
    return kDone;
}

}  // namespace

Outcome ReadHolding(std::uint16_t device, const UnitSettings& s, unsigned address,
                    std::uint16_t& value) {
    value = 0;
    if (address < kPortsEnd) {
        std::uint8_t byte = 0;
        Outcome o = UnitPool::outcomeOf(device, BrvxInPort(device, address - kHoldingPorts, &byte));
        value = byte;
        return o;
    }
    if (address == kHoldingDirections) {
        std::uint32_t mask = 0;
        Outcome o = UnitPool::outcomeOf(device, BrvxGetDirections(device, &mask));
        value = static_cast<std::uint16_t>(mask);
        return o;
    }
    if (address == kHoldingWatchdogCycle) value = s.watchdogCycle;
    if (address >= kHoldingDefaultOutputs && address < kHoldingDefaultOutputs + kPorts)
        value = s.defaultOutputs[address - kHoldingDefaultOutputs];
    if (address == kHoldingFilterInterval) value = s.filterInterval;
    if (address == kHoldingFilterCount) value = s.filterCount;
    if (IsTriggerField(address)) {
        const BrvxTrgCond& t = s.triggers[(address - kHoldingTriggers) / kTriggerFields];
        const std::uint8_t fields[kTriggerFields] = {t.mode, t.mask, t.data};
        value = fields[(address - kHoldingTriggers) % kTriggerFields];
    }
    return kDone;  // the watchdog reset and the clear register read 0
}

// Writes registers [address, address + values) in order, after checking every value and every
// port register's direction, so that a request the gateway or the unit would refuse writes
// nothing. The filter and each port's trigger condition go to the unit once, with every field
// this request set; a unit that fails part-way (gone, or refusing on its own) can leave the
// registers before it written.
Outcome WriteHolding(std::uint16_t device, UnitSettings& s, HitCounters& counters, unsigned address,
                     const std::uint16_t* values, unsigned count) {
    for (unsigned i = 0; i < count; ++i)
        if (values[i] > HoldingLimit(address + i)) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    if (address < kPortsEnd)
        if (Outcome o = RefuseInputPorts(device, address - kHoldingPorts,
                                         std::min(address + count, kPortsEnd) - 1u))
            return o;
    Staged staged{s};
    for (unsigned i = 0; i < count; ++i) {
        auto byte = static_cast<std::uint8_t>(values[i]);
        if (Outcome o = WriteRegister(device, s, counters, address + i, byte, staged)) return o;
    }
    return SendStaged(device, s, staged);
}

}  // namespace brvx::gateway
