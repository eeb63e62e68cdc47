/*
 * Builds the input register table for one request and copies out the part asked for. Unit calls
 * are made just for the groups the request touches, while the hit counters, shared atomics in
 * memory, are filled in for every request. The first unit call that fails ends the request with
 * its outcome, before anything is written to the caller's registers.
 */
#include <algorithm>

#include "tables.h"

namespace brvx::gateway {
namespace {

// Two characters to a register, the first in the high byte: "AB" becomes 0x4142. The length must
// be even, as each step reads text[i + 1].
void PackText(const char* text, unsigned length, std::uint16_t* registers) {
    for (unsigned i = 0; i < length; i += 2)
        registers[i / 2] = static_cast<std::uint16_t>(static_cast<std::uint8_t>(text[i]) << 8 |
                                                      static_cast<std::uint8_t>(text[i + 1]));
}

}  // namespace

Outcome ReadInputRegisters(std::uint16_t device, const HitCounters& counters,
                           const Request& request, std::uint16_t* registers) {
    unsigned first = request.address, end = request.address + request.count;
    // Both ranges exclude their end: a request for 2 registers at 3 covers 3 and 4, so it wants
    // [4, 5) but not [5, 6).
    auto wants = [&](unsigned from, unsigned to) { return first < to && end > from; };
    std::uint16_t all[kInputCount] = {};
    for (unsigned port = 0; port < kPorts; ++port) {
        if (!wants(kInputPorts + port, kInputPorts + port + 1)) continue;
        std::uint8_t byte = 0;
        if (Outcome o = UnitPool::outcomeOf(device, BrvxInPort(device, port, &byte))) return o;
        all[kInputPorts + port] = byte;
    }
    if (wants(kInputWatchdogStatus, kInputWatchdogStatus + 1)) {
        std::uint8_t status = 0;
        if (Outcome o = UnitPool::outcomeOf(device, BrvxGetWdtStatus(device, &status))) return o;
        all[kInputWatchdogStatus] = status;
    }
    // Asking for either value runs both calls, so a failure of one also refuses the other.
    if (wants(kInputUnitType, kInputSwitchValue + 1)) {
        std::uint32_t type = 0, sw = 0;
        if (Outcome o = UnitPool::outcomeOf(device, BrvxGetUnitType(device, &type))) return o;
        if (Outcome o = UnitPool::outcomeOf(device, BrvxGetSwitchValue(device, &sw))) return o;
        all[kInputUnitType] = static_cast<std::uint16_t>(type);
        all[kInputSwitchValue] = static_cast<std::uint16_t>(sw);
    }
    if (wants(kInputVendor, kInputBufferSize + 2)) {
        BrvxDevInfo info{};
        if (Outcome o = UnitPool::outcomeOf(device, BrvxGetDevInfo(device, &info))) return o;
        PackText(info.sVen, sizeof info.sVen, all + kInputVendor);
        PackText(info.sDev, sizeof info.sDev, all + kInputDevice);
        PackText(info.sVer, sizeof info.sVer, all + kInputVersion);
        // High word first: 0x00012000 reads as 1, then 0x2000.
        all[kInputBufferSize] = static_cast<std::uint16_t>(info.cbBuff >> 16);
        all[kInputBufferSize + 1] = static_cast<std::uint16_t>(info.cbBuff & 0xFFFF);
    }
    for (unsigned port = 0; port < kPorts; ++port) {
        all[kInputHitCounts + port] = counters.hits[port].load(std::memory_order_relaxed);
        all[kInputHitData + port] = counters.lastData[port].load(std::memory_order_relaxed);
        // Loaded once, so that both halves come from the same total.
        std::uint32_t total = counters.totals[port].load(std::memory_order_relaxed);
        all[kInputHitTotals + 2 * port] = static_cast<std::uint16_t>(total >> 16);
        all[kInputHitTotals + 2 * port + 1] = static_cast<std::uint16_t>(total & 0xFFFF);
    }
    std::uint32_t lost = counters.lost.load(std::memory_order_relaxed);
    all[kInputLostHits] = static_cast<std::uint16_t>(lost >> 16);
    all[kInputLostHits + 1] = static_cast<std::uint16_t>(lost & 0xFFFF);
    // There is no bounds check here: end must be at most kInputCount.
    std::copy(all + first, all + end, registers);
    return kDone;
}

}  // namespace brvx::gateway
