/*
 * Checks where a recorded error code lands and how BrvxGetLastError finds it again: the device
 * number is cut to 16 bits, 0 to 15 then have a code each, and larger numbers share one. The last
 * test looks at the path and the mutex of a slot.
 */
#include "errors.h"

#include "brevonix/platform/object_namespace.h"
#include "scripted_unit_fixture.h"

namespace brvx::test {
namespace {

using ErrorsTest = ScriptedUnitTest;

TEST_F(ErrorsTest, EveryCodeIsZeroAfterLoad) {
    for (std::uint32_t device = 0; device < 16; ++device) EXPECT_EQ(BrvxGetLastError(device), 0);
    EXPECT_EQ(BrvxGetLastError(0xFFFF), 0);
}

TEST_F(ErrorsTest, CodesLandWhereTheLow16BitsPoint) {
    lib::RecordError(0x00010003, 5);
    EXPECT_EQ(BrvxGetLastError(3), 5);
    EXPECT_EQ(BrvxGetLastError(0x00010003), 5);
    EXPECT_EQ(BrvxGetLastError(0xFFFF), 0);
    lib::RecordError(9, 6);  // never opened, still its own slot
    EXPECT_EQ(BrvxGetLastError(9), 6);
    lib::RecordError(16, 4);
    EXPECT_EQ(BrvxGetLastError(0xFFFF), 4);
    EXPECT_EQ(BrvxGetLastError(16), 4);
    lib::RecordGlobalError(2);
    // 0x10010 is cut to 16, just past the last slot, so it reads the shared code.
    EXPECT_EQ(BrvxGetLastError(0x10010), 2);
    EXPECT_EQ(BrvxGetLastError(3), 5);  // reading twice does not clear
}

TEST_F(ErrorsTest, SlotsCarryTheirPathAndNamedMutex) {
    EXPECT_STREQ(lib::SlotOf(10).devicePath.data(), "\\\\.\\BrevonixDevice10");
    EXPECT_STREQ(lib::SlotOf(0).devicePath.data(), "\\\\.\\BrevonixDevice0");
    EXPECT_EQ(lib::SlotOf(10).deviceNumber, 10u);
    auto file = platform::NamedObjectPath("brevonix/mutex/ioblock10");
    ASSERT_TRUE(file);
    // The named mutex is backed by a file, whose presence is checked here.
    EXPECT_EQ(access(file->c_str(), F_OK), 0);
}

}  // namespace
}  // namespace brvx::test
