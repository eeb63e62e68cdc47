// The driver against garbage, truncated blocks, huge lengths and clients that vanish mid-phase,
// and the permissions of everything in the namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "brevonix/platform/clock.h"
#include "brevonix/platform/object_namespace.h"
#include "brevonix/platform/seqpacket.h"
#include "driver_process.h"
#include "stress_support.h"
#include "waiting.h"
#include "wire_peer.h"

namespace brvx::stress {
namespace {

using platform::SeqpacketSocket;

class DaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        driver = std::make_unique<test::DriverProcess>("0");
        dir = driver->dir();
        daemon = driver->pid();
    }
    void TearDown() override { EXPECT_EQ(driver->stop(), 0) << "the daemon must stop cleanly"; }
    // A well-behaved client's probe.
    bool probe(SeqpacketSocket& socket) {
        unsigned char block[24] = {'B', 'R', 'V', 'C'};
        unsigned char status[24];
        return socket.send(block, 24) && socket.receive(status, 24) == 24 && status[12] == 0;
    }
    std::unique_ptr<test::DriverProcess> driver;
    std::string dir;
    pid_t daemon = 0;
};

TEST_F(DaemonTest, GarbageNeverHurtsTheDriverOrItsOtherClients) {
    auto good = SeqpacketSocket::connect(dir + "/BrevonixDevice0");
    ASSERT_TRUE(good && probe(*good));
    long startKiB = test::ResidentKiB(daemon);
    std::mt19937 random(42);
    const int rounds = static_cast<int>(Seconds(1.0) * 300);
    for (int round = 0; round < rounds; ++round) {
        auto bad = SeqpacketSocket::connect(dir + "/BrevonixDevice0");
        ASSERT_TRUE(bad) << "the driver stopped accepting at round " << round;
        std::vector<unsigned char> message(random() % 64 + 1);
        for (auto& byte : message) byte = static_cast<unsigned char>(random());
        switch (round % 4) {
            case 0:  // random bytes
                break;
            case 1:  // a block with a huge length, then nothing
                message.assign(
                    {'B', 'R', 'V', 'C', 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xF0, 0, 0, 0xFD});
                message.resize(24);
                break;
            case 2:  // a truncated block
                message.assign({'B', 'R', 'V', 'C', 0, 0});
                break;
            case 3:  // a write that vanishes in its data phase
                message.assign(
                    {'B', 'R', 'V', 'C', 0, 0, 0, 0, 0x00, 0x08, 0x00, 0x00, 0, 0, 0xFD});
                message.resize(24);
                bad->send(message.data(), message.size());
                message.assign(4096, 0xAB);
                break;
        }
        bad->send(message.data(), message.size());
        if (round % 50 == 0) {
            ASSERT_TRUE(probe(*good)) << "round " << round;
        }
    }
    EXPECT_TRUE(probe(*good));
    // The driver has finished with the last of them once the good client is its only opener. The
    // reply that said so is the one judged: a connection still in the listen backlog, closed by
    // its client already, may yet be accepted and counted for a moment after it.
    std::string openers;
    for (int waited = 0; waited < 30000; waited += 10) {
        openers = driver->control("openers 0");
        if (openers.rfind("ok\nunit 0 openers 1\n", 0) == 0) break;
        platform::SleepMs(10);
    }
    ASSERT_EQ(openers.rfind("ok\nunit 0 openers 1\n", 0), 0u) << openers;
    long endKiB = test::ResidentKiB(daemon);
    std::printf("%d hostile clients: the driver grew from %ld KiB to %ld KiB\n", rounds, startKiB,
                endKiB);
#ifndef BREVONIX_SANITIZED  // a sanitizer keeps freed memory in quarantine: growth says nothing
                            // there
    EXPECT_LT(endKiB - startKiB, 16 * 1024) << "memory must stay bounded";
#endif
}

TEST_F(DaemonTest, EverythingInTheNamespaceIsOwnerOnlyAndOtherUsersAreNotServed) {
    struct stat info {};
    ASSERT_EQ(stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u);
    ASSERT_EQ(stat((dir + "/BrevonixDevice0").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir + "/" + protocol::kControlSocketName).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto mutexFile = platform::NamedObjectPath("brevonix/mutex/ioblock0");
    ASSERT_TRUE(mutexFile);
    ASSERT_EQ(stat(mutexFile->c_str(), &info), 0) << "the test process has the library loaded";
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    if (getuid() != 0) GTEST_SKIP() << "serving another user needs root to become one";
    // Open the way on purpose, so that only the driver's own peer check stands in between.
    std::string parent = std::filesystem::path(dir).parent_path();
    chmod(parent.c_str(), 0755);
    chmod(dir.c_str(), 0755);
    chmod((dir + "/BrevonixDevice0").c_str(), 0666);
    std::string device = dir + "/BrevonixDevice0";
    pid_t stranger = Fork([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0) return 3;
        auto socket = SeqpacketSocket::connect(device);
        if (!socket) return 4;
        unsigned char block[24] = {'B', 'R', 'V', 'C'};
        unsigned char status[24];
        socket->send(block, 24);
        return socket->receive(status, 24) == 24 ? 1 : 0;  // 0: closed without an answer
    });
    EXPECT_EQ(Reap(stranger, 10000), 0) << "a peer of another user was served";
    chmod(dir.c_str(), 0700);
    chmod(parent.c_str(), 0700);
}

}  // namespace
}  // namespace brvx::stress
