// The real daemon as a process, driven by its own command line and by a raw client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brevonix/platform/clock.h"
#include "driver_process.h"
#include "sim_client.h"
#include "waiting.h"
#include "wire_peer.h"

namespace {

using brvx::test::RawClient;

// Runs the tool through the shell and returns its exit status, or -1 if it did not exit normally,
// with its output. Standard error is merged in, so error messages can be compared too. Reading to
// the end before pclose() keeps the tool from blocking on a full pipe.
std::pair<int, std::string> runTool(const std::string& arguments) {
    std::string command = std::string(BREVONIX_UNITSIM) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    std::array<char, 512> chunk;
    while (std::fgets(chunk.data(), chunk.size(), pipe)) output += chunk.data();
    int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(Daemon, ServesUnitsObeysItsCommandLineAndStopsCleanly) {
    brvx::test::DriverProcess driver("0,2");
    ASSERT_TRUE(driver.answered());
    const std::string& dir = driver.dir();
    std::string device2 = dir + "/BrevonixDevice2";

    EXPECT_EQ(runTool("input 2 PB 0x3C").first, 0);
    auto shown = runTool("show 2");
    EXPECT_EQ(shown.first, 0);
    EXPECT_NE(shown.second.find("PB    out  0x00   0x3C"), std::string::npos) << shown.second;
    // Requests the tool must refuse exit with 2, distinct from the 1 expected at the end when no
    // server runs.
    EXPECT_EQ(runTool("input 2 PZ 1").first, 2);
    EXPECT_EQ(runTool("plug 99").first, 2);
    EXPECT_EQ(runTool("frobnicate").first, 2);

    // Opened before the unplug below, so that the failed exchange shows an existing connection
    // being cut, not just a new one refused.
    RawClient client(device2);
    ASSERT_TRUE(client.connected());
    auto peek = RawClient::block(0x20);
    peek[15] = 18;
    auto reply = client.exchange(peek);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.status[16], 2) << "the switch value is the unit's number";

    EXPECT_EQ(runTool("unplug 2").first, 0);
    EXPECT_FALSE(client.exchange(RawClient::block(0x00)).ok);
    // Unit 5 was not in the start list: plugging must create its device file while the daemon
    // runs.
    EXPECT_EQ(runTool("plug 5").first, 0);
    EXPECT_TRUE(std::filesystem::exists(dir + "/BrevonixDevice5"));

    // The stop must come before the two checks after it, which look for leftover files and a
    // missing server. The destructor's own stop() then finds no pid and does nothing.
    EXPECT_EQ(driver.stop(), 0) << "a clean stop on SIGTERM";
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "files left behind";
    EXPECT_EQ(runTool("show").first, 1) << "no server is running";
}

// Without --wire-log the daemon keeps no record of the data that passes through it.
TEST(Daemon, MemoryStaysFlatUnderLargeWrites) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's quarantine keeps freed memory resident";
#endif
    brvx::test::DriverProcess driver("0");
    ASSERT_TRUE(driver.answered());
    RawClient client(driver.dir() + "/BrevonixDevice0");
    std::vector<std::uint8_t> megabyte(1 << 20, 0x77);
    // One write goes ahead of the first measurement, so that memory the daemon takes once for a
    // transfer of this size is already in the baseline.
    ASSERT_TRUE(client.exchange(RawClient::block(0xFD, 1 << 20), megabyte).ok);
    // execv() keeps the forked child's pid, so this reads the daemon's own memory.
    long before = brvx::test::ResidentKiB(driver.pid());
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(client.exchange(RawClient::block(0xFD, 1 << 20), megabyte).ok);
    long after = brvx::test::ResidentKiB(driver.pid());
    // The loop sends 64 MiB. Keeping it would add about 65536 KiB, eight times the 8192 KiB
    // allowed, which leaves room for ordinary allocator growth.
    EXPECT_LT(after - before, 8 * 1024) << before << " KiB before, " << after << " KiB after";
    // Asked for, the log that is not kept is said to be off, never listed as empty.
    auto wire = runTool("wire 0");
    EXPECT_EQ(wire.first, 2);
    EXPECT_EQ(wire.second,
              "brevonix-unitsim: the wire log is off: start the server with 'serve --wire-log "
              "BYTES' to keep one\n");
}

}  // namespace
