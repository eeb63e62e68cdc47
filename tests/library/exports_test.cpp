// The shared library as an application links it: attached by its own load-time entry.
#include <gtest/gtest.h>

#include "brevonix.h"

namespace {

TEST(Exports, EveryCodeStartsAtZeroAndDeviceNumbersUseTheLow16Bits) {
    for (uint32_t device : {0u, 3u, 15u, 16u, 0xFFFFu, 0x10003u}) EXPECT_EQ(BrvxGetLastError(device), 0);
}

}  // namespace
