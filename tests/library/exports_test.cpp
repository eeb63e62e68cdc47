// The shared library as an application links it: attached by its own load-time entry, with its
// real file and the simulated driver's file for versions.
#include <gtest/gtest.h>

#include "brevonix.h"

namespace {

TEST(Exports, EveryCodeStartsAtZeroAndDeviceNumbersUseTheLow16Bits) {
    for (uint32_t device : {0u, 3u, 15u, 16u, 0xFFFFu, 0x10003u})
        EXPECT_EQ(BrvxGetLastError(device), 0);
}

TEST(Exports, VersionsComeFromTheLibraryAndDriverFiles) {
    constexpr uint32_t major = BREVONIX_VERSION_MAJOR, minor = BREVONIX_VERSION_MINOR;
    constexpr uint32_t packed =
        (major / 10 % 256) << 24 | (major % 10) << 16 | (minor / 10 % 256) << 8 | minor % 10;
    uint32_t library = 0, driver = 0;
    ASSERT_EQ(BrvxGetVersion(&library, &driver), 1);
    EXPECT_EQ(library, packed);
    EXPECT_EQ(driver, packed);
    EXPECT_EQ(BrvxGetVersion(nullptr, nullptr), 1);
}

}  // namespace
