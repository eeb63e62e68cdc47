// The library's code attached in this process, against simulated units served in-process.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "brevonix.h"
#include "brevonix/platform/clock.h"
#include "exchange.h"
#include "load.h"
#include "message_sink.h"
#include "slots.h"
#include "unit_server.h"
#include "wire_peer.h"

namespace brvx::test {

// The driver's injected faults as the tests use them, for `times` exchanges of `opcode` (0: until
// cleared): refused with a status, held for a while before the reply, or answered twice.
inline sim::Fault Refusal(std::uint8_t opcode, std::uint8_t status, int times = 1) {
    sim::Fault fault;
    fault.kind = sim::Fault::Kind::Status;
    fault.opcode = opcode;
    fault.status = status;
    fault.remaining = times;
    return fault;
}
inline sim::Fault Stall(std::uint8_t opcode, std::uint32_t ms, int times = 1) {
    sim::Fault fault;
    fault.kind = sim::Fault::Kind::Stall;
    fault.opcode = opcode;
    fault.stallMs = ms;
    fault.remaining = times;
    return fault;
}
inline sim::Fault AnsweredTwice(std::uint8_t opcode, int times = 0) {
    sim::Fault fault;
    fault.kind = sim::Fault::Kind::Twice;
    fault.opcode = opcode;
    fault.remaining = times;
    return fault;
}

class DeviceTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(lib::LibraryAttach(nullptr)); }
    void TearDown() override { lib::LibraryDetach(); }

    std::vector<std::uint8_t> opcodes(unsigned device) {
        std::vector<std::uint8_t> result;
        for (const auto& record : units.wireLog(device)) result.push_back(record.opcode());
        return result;
    }
    int send(std::uint16_t device, std::uint8_t opcode,
             std::initializer_list<std::uint8_t> params = {}) {
        lib::Command block = lib::MakeCommand(opcode);
        unsigned offset = 15;
        for (std::uint8_t p : params) block.param(offset++) = p;
        return lib::RunCommand(device, block, nullptr, nullptr);
    }
    // Simulates the device-change handling dropping a removed unit's file.
    void dropSlot(unsigned device) {
        platform::MutexHold hold(*lib::SlotOf(device).ioMutex);
        lib::SlotOf(device).deviceHandle.close();
    }

    std::string dir = testNamespace();
    sim::ManualClock clock;
    sim::UnitServer units{dir, clock};
};

}  // namespace brvx::test
