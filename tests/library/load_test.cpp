/*
 * Checks what LibraryAttach and LibraryDetach leave behind, both in the device slots and in the
 * process's memory map. The fixture starts with the library attached, so a test of loading
 * detaches first, changes one condition and attaches again. A failed load must leave no mutex
 * mapped.
 */
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "brevonix/platform/last_error.h"
#include "brevonix/platform/object_namespace.h"
#include "brevonix/platform/system_check.h"
#include "brevonix/platform/test_seams.h"
#include "scripted_unit_fixture.h"

namespace brvx::test {
namespace {

using LoadTest = ScriptedUnitTest;

// Counts mappings, not files: a mutex file that stays on disk after its release adds nothing. With
// the library loaded the count is 16, one for each device slot.
int MappedMutexFiles() {
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find("object.brevonix") != std::string::npos) ++count;
    return count;
}

TEST_F(LoadTest, UnloadClosesOpenFilesSendsNothingAndReleasesEveryObject) {
    WirePeer& unit = openUnit(2);
    EXPECT_EQ(MappedMutexFiles(), 16);
    lib::LibraryDetach();
    EXPECT_TRUE(unit.waitClosed(1));
    EXPECT_TRUE(unit.exchanges().empty());
    for (const auto& slot : lib::TheLibraryState().deviceSlots) {
        EXPECT_FALSE(slot.deviceHandle.isOpen());
        EXPECT_EQ(slot.ioMutex, nullptr);
        EXPECT_EQ(slot.stopEvent, nullptr);
    }
    EXPECT_EQ(MappedMutexFiles(), 0);
}

TEST_F(LoadTest, ADamagedMutexFileOfOneDeviceDoesNotStopTheLoad) {
    lib::LibraryDetach();
    std::string path = *platform::NamedObjectPath("brevonix/mutex/ioblock7");
    std::remove(path.c_str());
    std::ofstream(path) << "BVX";  // short, as a crash while writing it by hand would leave it
    chmod(path.c_str(), 0600);
    ASSERT_TRUE(lib::LibraryAttach(nullptr));
    // Taking the mutex shows that it was made usable again, not merely that the load put up with
    // the short file.
    EXPECT_EQ(lib::SlotOf(7).ioMutex->wait(1000), platform::WaitResult::Acquired);
    lib::SlotOf(7).ioMutex->release();
}

TEST_F(LoadTest, AnUnsupportedSystemFailsTheLoadBeforeCreatingAnything) {
    lib::LibraryDetach();
    platform::OverrideKernelReleaseForTesting("2.2.0");
    // Cleared so that the code checked below can only come from this load.
    platform::SetLastError(0);
    // EXPECT, not ASSERT: the test must go on to lift the override, or later loads in this process
    // would be refused too.
    EXPECT_FALSE(lib::LibraryAttach(nullptr));
    platform::OverrideKernelReleaseForTesting(std::nullopt);
    EXPECT_EQ(platform::LastError(), platform::kErrorAppWrongOs);
    EXPECT_EQ(lib::SlotOf(0).ioMutex, nullptr);
    EXPECT_EQ(MappedMutexFiles(), 0);
}

TEST_F(LoadTest, AMutexThatCannotBeCreatedFailsTheLoadAndUndoesEverything) {
    lib::LibraryDetach();
    // A directory squatting on slot 7's mutex name makes that one creation fail.
    auto blocked = platform::NamedObjectPath("brevonix/mutex/ioblock7");
    ASSERT_TRUE(blocked);
    // mkdir fails on a name that exists, so the old mutex file has to go first.
    std::remove(blocked->c_str());
    ASSERT_EQ(mkdir(blocked->c_str(), 0700), 0);
    EXPECT_FALSE(lib::LibraryAttach(nullptr));
    EXPECT_EQ(MappedMutexFiles(), 0);
    EXPECT_EQ(lib::SlotOf(0).stopEvent, nullptr);
    // The directory must not outlast the test, or it would block slot 7's mutex in the next load.
    rmdir(blocked->c_str());
}

}  // namespace
}  // namespace brvx::test
