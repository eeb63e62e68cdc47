// Trigger conditions belong to the connection they were set on: the library sends the caller's
// conditions again on a connection that replaces one, before anything else, and reports the hits
// the old connection may have taken with it as lost.
#include <poll.h>

#include <algorithm>
#include <vector>

#include "brevonix_events.h"
#include "device_fixture.h"

namespace brvx::test {
namespace {

constexpr std::uint32_t kTriggerMessage = 0x2000;

using TriggerConditionsTest = DeviceTest;

bool nextRecord(brvx_event_queue* queue, brvx_event& event, int timeoutMs = 30000) {
    pollfd entry{brvx_event_queue_fd(queue), POLLIN, 0};
    if (poll(&entry, 1, timeoutMs) != 1) return false;
    return brvx_event_queue_read(queue, &event, 1, 0) == 1;
}

// Replaces the unit's connection as an exchange that did not complete does, and returns once an
// exchange ran on the new one (this call's or the event thread's, whichever came first).
void ReplaceConnection(std::uint16_t device) {
    lib::SlotOf(device).deviceHandle.markOutOfStep();
    std::uint8_t value = 0;
    ASSERT_EQ(BrvxInPort(device, 1, &value), 1);
}

// The exchanges of the unit's newest connection, as (opcode, first four parameter bytes).
std::vector<std::vector<std::uint8_t>> NewestConnection(const std::vector<sim::WireRecord>& log) {
    unsigned newest = 0;
    for (const auto& record : log) newest = std::max(newest, record.connection);
    std::vector<std::vector<std::uint8_t>> exchanges;
    for (const auto& record : log)
        if (record.connection == newest)
            exchanges.push_back({record.opcode(), record.command[15], record.command[16],
                                 record.command[17], record.command[18]});
    return exchanges;
}

TEST_F(TriggerConditionsTest, AReplacedConnectionGetsThemBackFirstAndCountsAPossibleLoss) {
    ASSERT_TRUE(units.plug(0));
    brvx_event_queue* queue = brvx_event_queue_new(16);
    ASSERT_NE(queue, nullptr);
    std::uint16_t device = 0;
    ASSERT_EQ(BrvxCreate(&device, brvx_event_queue_window(queue), kTriggerMessage), 1);
    ASSERT_EQ(BrvxSetDirections(device, 0x01), 1);
    BrvxTrgCond anyChange{BRVX_TRG_ALT, 0xFF, 0}, lowBits{BRVX_TRG_AND, 0x0F, 0x05};
    BrvxTrgCond refused{9, 0xFF, 0};
    ASSERT_EQ(BrvxSetTrgCond(device, 2, &lowBits), 1);
    ASSERT_EQ(BrvxSetTrgCond(device, 0, &lowBits), 1);
    ASSERT_EQ(BrvxSetTrgCond(device, 0, &anyChange), 1);  // the last one set is the one kept
    ASSERT_EQ(BrvxSetTrgCond(device, 1, &refused), 0);    // refused by the unit: not kept
    units.driveInput(0, 0, 0x11);
    brvx_event event;
    ASSERT_TRUE(nextRecord(queue, event));
    EXPECT_EQ(event.sequence, 1u);

    ASSERT_NO_FATAL_FAILURE(ReplaceConnection(device));
    auto exchanges = NewestConnection(units.wireLog(0));
    ASSERT_GE(exchanges.size(), 3u);
    EXPECT_EQ(exchanges[0], (std::vector<std::uint8_t>{0x95, 0, BRVX_TRG_ALT, 0xFF, 0}));
    EXPECT_EQ(exchanges[1], (std::vector<std::uint8_t>{0x95, 2, BRVX_TRG_AND, 0x0F, 0x05}));
    EXPECT_NE(exchanges[2][0], 0x95) << "nothing else restored";

    units.driveInput(0, 0, 0x22);  // a hit of the restored condition
    ASSERT_TRUE(nextRecord(queue, event));
    EXPECT_EQ(event.lparam, 0x22);
    EXPECT_EQ(event.sequence, 3u) << "the possible loss leaves a gap";
    EXPECT_EQ(brvx_event_queue_lost(queue), 1u);

    // A connection replaced again counts again; one without conditions counts nothing.
    ASSERT_NO_FATAL_FAILURE(ReplaceConnection(device));
    BrvxTrgCond none{BRVX_TRG_NON, 0, 0};
    ASSERT_EQ(BrvxSetTrgCond(device, 0, &none), 1);
    ASSERT_EQ(BrvxSetTrgCond(device, 2, &none), 1);
    ASSERT_NO_FATAL_FAILURE(ReplaceConnection(device));
    for (int waited = 0; brvx_event_queue_lost(queue) < 2 && waited < 30000; waited += 5)
        platform::SleepMs(5);
    EXPECT_EQ(brvx_event_queue_lost(queue), 2u);
    units.driveInput(0, 0, 0x33);
    platform::SleepMs(100);  // ten polls of the event thread
    EXPECT_EQ(brvx_event_queue_read(queue, &event, 1, 0), 0) << "no condition, no hit";
    EXPECT_EQ(brvx_event_queue_lost(queue), 2u);
    ASSERT_EQ(BrvxClose(device), 1);
    brvx_event_queue_free(queue);
}

TEST_F(TriggerConditionsTest, ClosingForgetsThemAndANewOpeningStartsWithNone) {
    ASSERT_TRUE(units.plug(0));
    std::uint16_t device = 0;
    ASSERT_EQ(BrvxCreate(&device, nullptr, 0), 1);
    BrvxTrgCond anyChange{BRVX_TRG_ALT, 0xFF, 0};
    ASSERT_EQ(BrvxSetTrgCond(device, 0, &anyChange), 1);
    ASSERT_EQ(BrvxClose(device), 1);
    ASSERT_EQ(BrvxCreate(&device, nullptr, 0), 1);
    ASSERT_NO_FATAL_FAILURE(ReplaceConnection(device));
    auto exchanges = NewestConnection(units.wireLog(0));
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0][0], 0x20) << "the port query alone, nothing restored";
    ASSERT_EQ(BrvxClose(device), 1);
}

}  // namespace
}  // namespace brvx::test
