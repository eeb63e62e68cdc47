// The real shared library loaded and unloaded at run time with its threads still running.
#include <dirent.h>
#include <gtest/gtest.h>

#include "brevonix.h"
#include "brevonix/platform/clock.h"
#include "brevonix/platform/module.h"
#include "message_sink.h"
#include "unit_server.h"
#include "waiting.h"
#include "wire_peer.h"

namespace {

int ThreadCount() {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks))
            if (entry->d_name[0] != '.') ++count;
        closedir(tasks);
    }
    return count;
}

TEST(Unload, LeavesNoThreadOfTheLibraryBehind) {
    brvx::sim::ManualClock clock;
    brvx::sim::UnitServer units(brvx::test::testNamespace(), clock);
    ASSERT_TRUE(units.plug(0));
    ASSERT_TRUE(units.plug(1));
    brvx::test::MessageSink sink;
    int before = ThreadCount();

    auto library = brvx::platform::LoadedModule::load(BREVONIX_LIBRARY_FILE);
    ASSERT_TRUE(library);
    auto init = reinterpret_cast<int32_t (*)()>(library->symbol("brvx_init"));
    auto create = reinterpret_cast<int32_t (*)(uint16_t*, BrvxWindowHandle, uint32_t)>(
        library->symbol("BrvxCreate"));
    ASSERT_TRUE(init && create);
    ASSERT_EQ(init(), 1);
    for (uint16_t number : {0, 1}) {
        uint16_t device = number;
        ASSERT_EQ(create(&device, sink.window(), 0x2000), 1);
    }
    EXPECT_GE(ThreadCount(), before + 18);
    ASSERT_TRUE(library->free());  // neither BrvxClose nor brvx_done was called
    // The simulated units' connection threads end as they see their clients go.
    brvx::test::WaitUntil([&] { return ThreadCount() == before; });
    EXPECT_EQ(ThreadCount(), before);
    brvx::platform::SleepMs(30);  // a thread left in unloaded code would crash by now
    EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
