/*
 * Covers how version numbers are obtained: parsing a version string into a packed 32-bit value,
 * finding that string in a shared object, and answering BrvxGetVersion from the library's and the
 * driver's values. Small fixture libraries, each built with a different version resource, serve as
 * input, and damaged copies of one of them test the image reader. The GetVersionTest cases attach
 * the library to a fixture module and place another fixture as the driver file.
 */
#include "version.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "brevonix.h"
#include "brevonix/platform/module.h"
#include "brevonix/platform/version_resource.h"
#include "load.h"
#include "slots.h"
#include "wire_peer.h"

namespace brvx::test {
namespace {

std::string Fixture(const char* name) {
    return std::string(VERSION_FIXTURE_DIR) + "/lib" + name + ".so";
}

// Each number fills 16 bits: the low byte holds its last decimal digit, the high byte the low 8
// bits of the rest. So 10.20 gives 0x0100 and 0x0200, and 255.1234 gives 0x1905 (25 and 5) and
// 0x7B04 (123 and 4). The eleven-digit case expects 0x9905, which is what 4294967295 yields:
// 429496729 ends in byte 0x99 and the last digit is 5.
TEST(Version, ParseVersionStringPacksTheFirstTwoNumbers) {
    struct Case {
        const char* text;
        std::uint32_t packed;
    };
    for (Case c :
         {Case{"1, 0, 0, 1", 0x00010000}, Case{"3.5", 0x00030005}, Case{"10.20", 0x01000200},
          Case{"2.10", 0x00020100}, Case{"12.34.56", 0x01020304}, Case{"v7 build 9", 0x00070009},
          Case{"", 0}, Case{"no digits", 0}, Case{"0.0.1", 0}, Case{"99999999999.1", 0x99050001},
          Case{"255.1234", 0x19057B04}}) {
        EXPECT_EQ(lib::ParseVersionString(c.text), c.packed) << '"' << c.text << '"';
    }
}

// Code 0 comes with a value. The failures keep the value at 0 and differ in code: 1 for a missing
// file as well as for the fixture without version data, 2 and 5 for the two whose data gives no
// usable version.
TEST(Version, ReadFileVersionFindsTheStringOrSaysWhyNot) {
    struct Case {
        const char* fixture;
        std::int32_t code;
        std::uint32_t value;
    };
    for (Case c :
         {Case{"version_fixture_project", 0, 0x00010000},
          Case{"version_fixture_scan", 0, 0x00020007},  // found only by the scan
          Case{"version_fixture_35", 0, 0x00030005}, Case{"version_fixture_1020", 0, 0x01000200},
          Case{"version_fixture_nofileversion", 2, 0}, Case{"version_fixture_nodigits", 5, 0},
          Case{"version_fixture_none", 1, 0}, Case{"does_not_exist", 1, 0}}) {
        std::atomic<std::uint32_t> value{0};
        EXPECT_EQ(lib::ReadFileVersion(Fixture(c.fixture), value), c.code) << c.fixture;
        EXPECT_EQ(value.load(), c.value) << c.fixture;
    }
}

TEST(Version, CorruptImagesAreFailedReadsNeverCrashes) {
    std::ifstream file(Fixture("version_fixture_35"), std::ios::binary);
    std::vector<unsigned char> image((std::istreambuf_iterator<char>(file)),
                                     std::istreambuf_iterator<char>());
    // The untouched image must be readable, or the failures below would prove nothing about the
    // patches.
    ASSERT_TRUE(platform::VersionInfo::fromImage(image.data(), image.size()));
    struct Patch {
        const char* what;
        std::size_t offset;
        std::vector<unsigned char> bytes;
    };
    // The offsets are fields of the 64-bit ELF header: 0x28 section table offset, 0x3A entry size,
    // 0x3C section count, 0x3E index of the names section, 0x05 byte order. Each patch goes into a
    // fresh copy, so one kind of damage is tested at a time.
    for (const Patch& p :
         {Patch{"section table far away", 0x28, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
          Patch{"huge section count", 0x3C, {0xFF, 0xFF}},
          Patch{"tiny entry size", 0x3A, {0x08, 0x00}},
          Patch{"names index out of range", 0x3E, {0xFF, 0xFF}},
          Patch{"not little-endian", 0x05, {0x02}}}) {
        auto copy = image;
        std::copy(p.bytes.begin(), p.bytes.end(), copy.begin() + static_cast<long>(p.offset));
        EXPECT_FALSE(platform::VersionInfo::fromImage(copy.data(), copy.size())) << p.what;
    }
    // 63 is one byte short of the 64-byte ELF header, while 200 holds the whole header but not the
    // whole image.
    for (std::size_t size : {0, 4, 63, 200})
        EXPECT_FALSE(platform::VersionInfo::fromImage(image.data(), size)) << size;
    for (const char* body :
         {"", "BRVXVERS 2\n", "BRVXVERS 1\nT 04G9 04B0\n", "BRVXVERS 1\nS 0409 04B0 =x\n",
          "BRVXVERS 1\nX 0409 04B0\n", "BRVXVERS 1\nT 0409 04B0 extra\n"})
        EXPECT_FALSE(platform::VersionInfo::parse(body)) << body;
}

class GetVersionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testNamespace();
        system_ = std::filesystem::path(testNamespace()) / "system";
        std::filesystem::create_directories(system_ / "drivers");
        ::setenv("BREVONIX_SYSTEM_DIR", system_.c_str(), 1);
        // The library is attached as if it lived in this fixture, found through the address of the
        // fixture's one function. That makes the library version a known 1.0 (0x00010000).
        module_ = dlopen(Fixture("version_fixture_project").c_str(), RTLD_NOW);
        ASSERT_TRUE(module_);
        void* symbol = dlsym(module_, "brevonix_version_fixture");
        ASSERT_TRUE(lib::LibraryAttach(platform::ModuleContaining(symbol)));
    }
    void TearDown() override {
        // Detach comes first, while the module the library was attached to is still loaded.
        lib::LibraryDetach();
        dlclose(module_);
    }
    // Overwriting lets a test swap the driver file between two queries.
    void installDriver(const char* fixture) {
        std::filesystem::copy_file(Fixture(fixture), system_ / "drivers" / "brevonix.sys",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    std::filesystem::path system_;
    void* module_ = nullptr;
};

TEST_F(GetVersionTest, AMissingDriverFileFailsTheQueryButKeepsTheLibraryValue) {
    EXPECT_EQ(lib::TheLibraryState().libraryVersion.load(), 0x00010000u) << "read at load";
    // Nonzero markers, so that a failed query which wrote zeros would be noticed.
    std::uint32_t dll = 0xAAAA, drv = 0xBBBB;
    EXPECT_EQ(BrvxGetVersion(&dll, &drv), 0);
    EXPECT_EQ(BrvxGetLastError(0xFFFF), BRVX_SYSTEM_ERROR);
    EXPECT_EQ(dll, 0xAAAAu) << "nothing is written on failure";
    EXPECT_EQ(lib::TheLibraryState().libraryVersion.load(), 0x00010000u);
}

TEST_F(GetVersionTest, AVersionWithoutDigitsIsReadAgainAtTheNextQuery) {
    installDriver("version_fixture_nodigits");
    EXPECT_EQ(BrvxGetVersion(nullptr, nullptr), 0);
    EXPECT_EQ(BrvxGetLastError(0xFFFF), BRVX_INVALID_ARGUMENT);
    // The driver version is still 0 after the failed query, and the next query reads the file anew
    // and finds 3.5.
    EXPECT_EQ(lib::TheLibraryState().driverVersion.load(), 0u);
    installDriver("version_fixture_35");
    std::uint32_t dll = 0, drv = 0;
    ASSERT_EQ(BrvxGetVersion(&dll, &drv), 1);
    EXPECT_EQ(dll, 0x00010000u);
    EXPECT_EQ(drv, 0x00030005u);
    installDriver("version_fixture_1020");  // once read, a value is kept
    ASSERT_EQ(BrvxGetVersion(nullptr, &drv), 1);
    EXPECT_EQ(drv, 0x00030005u);
}

}  // namespace
}  // namespace brvx::test
