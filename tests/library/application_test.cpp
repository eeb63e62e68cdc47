// The calls used as an application would, against a simulated unit.
#include "device_fixture.h"

namespace brvx::test {
namespace {

using ApplicationTest = DeviceTest;

TEST_F(ApplicationTest, DirectionsPortsWatchdogAndTriggersWorkTogether) {
    ASSERT_TRUE(units.plug(0));
    std::uint16_t device = BRVX_ANY_DEVICE;
    ASSERT_EQ(BrvxCreate(&device, nullptr, 0), 1);
    ASSERT_EQ(device, 0);

    ASSERT_EQ(BrvxSetDirections(device, 0x03), 1);  // PA and PB inputs
    std::uint32_t directions = 0;
    ASSERT_EQ(BrvxGetDirections(device, &directions), 1);
    EXPECT_EQ(directions, 0x03u);
    ASSERT_EQ(BrvxSetFilter(device, 1, 2), 1);
    units.driveInput(0, 0, 0x3C);
    clock.advanceMillis(3);
    std::uint8_t value = 0;
    ASSERT_EQ(BrvxInPort(device, 0, &value), 1);
    EXPECT_EQ(value, 0x3C);

    ASSERT_EQ(BrvxOutPort(device, 2, 0x81), 1);
    ASSERT_EQ(BrvxInPort(device, 2, &value), 1);
    EXPECT_EQ(value, 0x81);

    ASSERT_EQ(BrvxSetDefaultOutput(device, 2, 0xF0), 1);
    ASSERT_EQ(BrvxSetWdt(device, 1), 1);
    std::uint8_t watchdog = 0;
    ASSERT_EQ(BrvxGetWdtStatus(device, &watchdog), 1);
    EXPECT_EQ(watchdog, 0x01);
    clock.advanceMillis(126);
    ASSERT_EQ(BrvxInPort(device, 2, &value), 1);
    EXPECT_EQ(value, 0xF0) << "the time-over value after expiry";
    ASSERT_EQ(BrvxGetWdtStatus(device, &watchdog), 1);
    EXPECT_EQ(watchdog, 0x02);

    BrvxTrgCond condition{2, 0x0F, 0x05};  // AND: low nibble becomes 5
    ASSERT_EQ(BrvxSetTrgCond(device, 1, &condition), 1);
    std::uint8_t data = 0xFF;
    EXPECT_EQ(BrvxReadFilterData(device, 1, &data), 0) << "nothing flagged yet";
    units.driveInput(0, 1, 0xA5);
    clock.advanceMillis(3);
    ASSERT_EQ(BrvxReadFilterData(device, 1, &data), 1);
    EXPECT_EQ(data, 0xA5);
    ASSERT_EQ(BrvxClose(device), 1);

    // Opened again with a window, the same kind of hit arrives as a posted message. A new opening
    // starts without conditions: the program sets its condition again.
    MessageSink sink;
    ASSERT_EQ(BrvxCreate(&device, sink.window(), 0x2000), 1);
    ASSERT_EQ(BrvxSetFilter(device, 1, 2), 1);  // opening resets the filter
    ASSERT_EQ(BrvxSetTrgCond(device, 1, &condition), 1);
    units.driveInput(0, 1, 0x00);
    clock.advanceMillis(3);
    platform::SleepMs(30);
    units.driveInput(0, 1, 0x15);
    clock.advanceMillis(3);
    ASSERT_TRUE(sink.waitFor(1));
    EXPECT_EQ(sink.messages()[0].wParam, 1u);
    EXPECT_EQ(sink.messages()[0].lParam, 0x15);
    ASSERT_EQ(BrvxClose(device), 1);
}

}  // namespace
}  // namespace brvx::test
