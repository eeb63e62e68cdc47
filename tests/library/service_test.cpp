/*
 * Exercises the background service that brvx_init starts and brvx_done stops: a thread and a
 * window for each of the 16 slots, plus a device watcher. Units are plugged, opened and unplugged
 * through the fixture, and the tests then read the slots, the last error and the wire log to see
 * what the service did. Because it works on its own threads, effects of an unplug or a raised
 * notice are awaited with WaitUntil.
 */
#include "service.h"

#include "brevonix/platform/device_change.h"
#include "brevonix/platform/test_seams.h"
#include "device_fixture.h"
#include "errors.h"
#include "waiting.h"

namespace brvx::test {
namespace {

class ServiceTest : public DeviceTest {
  protected:
    // Stops the service before the base fixture is torn down. A repeated brvx_done still returns
    // 1, so tests that stopped it themselves need no special case.
    void TearDown() override {
        brvx_done();
        DeviceTest::TearDown();
    }
    // Clears the wire log after the opening, so what a test finds there later came from its own
    // steps.
    void open(std::uint16_t number) {
        ASSERT_TRUE(units.plug(number));
        std::uint16_t device = number;
        ASSERT_EQ(BrvxCreate(&device, nullptr, 0), 1);
        units.clearWireLog(number);
    }
    bool allServiceWindowsExist() {
        for (unsigned k = 0; k < 16; ++k)
            if (!lib::SlotOf(k).serviceWindow.load() || !lib::SlotOf(k).serviceThread) return false;
        return true;
    }
};

TEST_F(ServiceTest, AnUnpluggedOpenUnitIsDroppedAndLaterCallsSayInvalidDevice) {
    open(3);
    ASSERT_EQ(brvx_init(), 1);
    units.unplug(3);  // the watcher sees the device file go
    WaitUntil([] { return !lib::SlotOf(3).deviceHandle.isOpen(); }, 30000, 10);
    EXPECT_FALSE(lib::SlotOf(3).deviceHandle.isOpen());
    // Read before the next call: BrvxInPort fails on the dropped unit and replaces this error with
    // BRVX_INVALID_DEVICE.
    EXPECT_EQ(BrvxGetLastError(3), BRVX_SYSTEM_ERROR);
    std::uint8_t value;
    EXPECT_EQ(BrvxInPort(3, 0, &value), 0);
    EXPECT_EQ(BrvxGetLastError(3), BRVX_INVALID_DEVICE);
}

TEST_F(ServiceTest, ANoticeProbesEachOpenUnitOnceAndChangesNothing) {
    open(3);
    // A marker value: a probe that touched the last error would overwrite 0x42.
    lib::RecordError(3, 0x42);
    ASSERT_TRUE(units.plug(1));  // present but not opened by us
    ASSERT_EQ(brvx_init(), 1);
    EXPECT_EQ(platform::RaiseDeviceChange(platform::DBT_DEVNODES_CHANGED), 16);
    WaitUntil([&] { return !units.wireLog(3).empty(); });
    // The wait above ends at the first probe; these 30 ms give a second, unwanted one time to
    // reach the log.
    platform::SleepMs(30);
    EXPECT_EQ(opcodes(3), (std::vector<std::uint8_t>{0x00}));
    EXPECT_TRUE(lib::SlotOf(3).deviceHandle.isOpen());
    EXPECT_EQ(BrvxGetLastError(3), 0x42);
    EXPECT_TRUE(units.wireLog(1).empty());
}

TEST_F(ServiceTest, OtherMessagesGetTheDefaultAnswerAndNoProbe) {
    open(2);
    ASSERT_EQ(brvx_init(), 1);
    auto window = lib::SlotOf(2).serviceWindow.load();
    EXPECT_EQ(platform::SendMessage(window, platform::WM_USER + 1, 5, 6),
              platform::DefaultWindowProc(window, platform::WM_USER + 1, 5, 6));
    // This message does probe, which gives the log its single 0x00 entry; the WM_USER message
    // before it must add none.
    EXPECT_EQ(platform::SendMessage(window, platform::WM_DEVICECHANGE, 0, 0), 0);
    EXPECT_EQ(opcodes(2), (std::vector<std::uint8_t>{0x00})) << "only the device change probed";
}

TEST_F(ServiceTest, StartAndStopFollowTheFlagAndCanBeRepeated) {
    EXPECT_EQ(brvx_done(), 1);
    EXPECT_EQ(brvx_done(), 1);
    ASSERT_EQ(brvx_init(), 1);
    EXPECT_TRUE(allServiceWindowsExist());
    EXPECT_TRUE(
        platform::WindowClassExists(lib::kServiceClassName, lib::TheLibraryState().moduleHandle));
    // The same thread pointer after a second brvx_init shows that the running service was kept,
    // not replaced.
    const platform::Thread* first = lib::SlotOf(0).serviceThread.get();
    EXPECT_EQ(brvx_init(), 1);
    EXPECT_EQ(lib::SlotOf(0).serviceThread.get(), first) << "nothing started twice";
    EXPECT_EQ(brvx_done(), 1);
    for (unsigned k = 0; k < 16; ++k) {
        EXPECT_EQ(lib::SlotOf(k).serviceThread, nullptr);
        EXPECT_EQ(lib::SlotOf(k).serviceWindow.load(), nullptr);
    }
    EXPECT_FALSE(platform::DeviceWatcherRunning());
    ASSERT_EQ(brvx_init(), 1);
    EXPECT_TRUE(allServiceWindowsExist());
    EXPECT_TRUE(platform::DeviceWatcherRunning());
}

TEST_F(ServiceTest, AServiceWindowThatCannotBeCreatedUndoesTheStart) {
    // Just one creation fails, so the first start must clean up after itself and the brvx_init at
    // the end can succeed.
    platform::FailWindowCreationsForTesting(1);
    EXPECT_EQ(brvx_init(), 0);
    EXPECT_EQ(BrvxGetLastError(BRVX_ANY_DEVICE), BRVX_SYSTEM_ERROR) << "the failure says why";
    EXPECT_EQ(lib::TheLibraryState().serviceStartCount, 0);
    for (unsigned k = 0; k < 16; ++k) {
        EXPECT_EQ(lib::SlotOf(k).serviceThread, nullptr);
        EXPECT_EQ(lib::SlotOf(k).serviceWindow.load(), nullptr);
    }
    EXPECT_EQ(brvx_init(), 1) << "a later start begins afresh";
    EXPECT_TRUE(allServiceWindowsExist());
}

}  // namespace
}  // namespace brvx::test
