// The character device backend where no GPIO chip is: files named like chips that are none are
// reported, in the chips' numeric order, and other files are passed over. (The backend on real
// chips is tested in the virtual machine: tests/vm/gpio_test.sh.)
#include "chardev_backend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace brvx::gpio {
namespace {

TEST(ChardevBackendTest, FilesNamedLikeChipsThatAreNoneAreReportedInTheChipsOrder) {
    std::string dir = ::testing::TempDir() + "chardev_backend_test." + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (const char* name : {"gpiochip10", "gpiochip2", "gpiochipx", "gpiochip", "ttyS0"}) {
        std::ofstream(dir + "/" + name) << "not a chip";
    }
    ChardevBackend backend(dir);
    ChipScan scan = backend.scanChips();
    EXPECT_TRUE(scan.chips.empty());
    const std::string noChip = ": not a GPIO chip (Inappropriate ioctl for device)";
    EXPECT_EQ(scan.unreadable, (std::vector<std::string>{dir + "/gpiochip2" + noChip,
                                                         dir + "/gpiochip10" + noChip}));

    std::string error;
    EXPECT_FALSE(backend.chipAt(dir + "/gpiochip9", error));
    EXPECT_EQ(error, dir + "/gpiochip9: No such file or directory");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brvx::gpio
