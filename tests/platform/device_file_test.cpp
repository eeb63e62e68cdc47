/*
 * Tests DeviceFile, the client end of a unit connection, against a bare SOCK_SEQPACKET socket. The
 * tests play the unit by hand: they open the file, accept the connection, then send or receive raw
 * messages and compare them with what DeviceFile returns. Covered are message sizes and zero
 * padding, errors and the timeout, and reconnectIfOutOfStep, which is called before an exchange
 * and decides whether the old connection may still be used.
 */
#include "brevonix/platform/device_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "brevonix/platform/last_error.h"
#include "wire_peer.h"

using namespace brvx::platform;

namespace {

// A bare SEQPACKET listener on BrevonixDevice7, accepting one client.
class RawDevice {
  public:
    RawDevice() {
        path_ = brvx::test::testNamespace() + "/BrevonixDevice7";
        listen_ = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // The backlog lets a client's connect finish before accept is called, so a test can open
        // the file first and accept afterwards on the same thread.
        listen(listen_, 4);
    }
    // Removing the socket file lets the next RawDevice bind the same path, and makes a later open
    // fail when no unit is there.
    ~RawDevice() {
        for (int peer : peers_) close(peer);
        close(listen_);
        unlink(path_.c_str());
    }
    // Blocks until a client has connected. The descriptor stays owned by this object, so callers
    // must not close it.
    int accept() { return peers_.emplace_back(::accept(listen_, nullptr, nullptr)); }
    void closePeer() {
        close(peers_.back());
        peers_.pop_back();
    }

  private:
    std::string path_;
    int listen_ = -1;
    std::vector<int> peers_;
};

// The client closed its end (with unread messages the peer sees a reset, else an end of file).
bool closedByClient(int peer) {
    char byte;
    // An open connection with nothing queued gives EAGAIN and counts as not closed. A queued
    // message counts as not closed too, but this call consumes it.
    ssize_t got = recv(peer, &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN);
}

constexpr const char* kPath = "\\\\.\\BrevonixDevice7";

TEST(DeviceFile, OpenFailsWhenNoUnitServesTheFile) {
    brvx::test::testNamespace();
    DeviceFile file;
    EXPECT_FALSE(file.open(kPath));
    EXPECT_FALSE(file.isOpen());
    // No socket file exists at the path, and the connect error reaches the caller through
    // LastError.
    EXPECT_EQ(LastError(), static_cast<std::uint32_t>(ENOENT));
}

TEST(DeviceFile, WritesTravelAsMessagesOfAtMost64KiB) {
    RawDevice device;
    DeviceFile file;
    ASSERT_TRUE(file.open(kPath));
    int peer = device.accept();
    std::vector<unsigned char> data(100000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
    // Writing runs on its own thread so that the messages are drained while they are sent; a full
    // socket buffer would otherwise block the writer with nobody reading.
    std::thread writer([&] { EXPECT_TRUE(file.writeMessages(data.data(), data.size())); });
    std::vector<unsigned char> received;
    std::vector<ssize_t> sizes;
    // Larger than the whole transfer, so an oversized message would show its real length instead
    // of being cut to the buffer.
    std::vector<unsigned char> buffer(200000);
    while (received.size() < data.size()) {
        ssize_t got = recv(peer, buffer.data(), buffer.size(), 0);
        ASSERT_GT(got, 0);
        sizes.push_back(got);
        received.insert(received.end(), buffer.begin(), buffer.begin() + got);
    }
    writer.join();
    EXPECT_EQ(sizes, (std::vector<ssize_t>{65536, 100000 - 65536}));
    EXPECT_EQ(received, data);
}

TEST(DeviceFile, ABlockIsOneMessageAndAShortOneIsPaddedWithZeros) {
    RawDevice device;
    DeviceFile file;
    ASSERT_TRUE(file.open(kPath));
    int peer = device.accept();
    send(peer, "0123456789", 10, 0);
    send(peer, "abcdefghijklmnopqrstuvwx", 24, 0);
    char block[24];
    // The filler shows that the padding is really written: 10 bytes arrive and the other 14 must
    // turn from question marks into zeros.
    std::memset(block, '?', sizeof block);
    ASSERT_TRUE(file.readBlock(block, sizeof block));
    EXPECT_EQ(std::string(block, 24), std::string("0123456789") + std::string(14, '\0'));
    ASSERT_TRUE(file.readBlock(block, sizeof block));
    EXPECT_EQ(std::string(block, 24), "abcdefghijklmnopqrstuvwx");
}

TEST(DeviceFile, ADataPhaseIsOneMessagePer64KiB) {
    RawDevice device;
    DeviceFile file;
    ASSERT_TRUE(file.open(kPath));
    int peer = device.accept();
    std::vector<unsigned char> first(65536, 0xAA), second(100, 0xBB);
    send(peer, first.data(), first.size(), 0);
    send(peer, second.data(), second.size(), 0);  // 4 bytes short of the 65640 asked for
    // 65640 is 65536 + 104, so the second message should hold 104 bytes but brings 100. The last 4
    // bytes must change from the 0x11 filler to zero.
    std::vector<unsigned char> data(65640, 0x11);
    ASSERT_TRUE(file.readData(data.data(), data.size()));
    EXPECT_EQ(data[65535], 0xAA);
    EXPECT_EQ(data[65536 + 99], 0xBB);
    EXPECT_EQ(data[65536 + 100], 0);
    EXPECT_EQ(data.back(), 0);
}

TEST(DeviceFile, AMessageLongerThanExpectedFailsTheRead) {
    RawDevice device;
    DeviceFile file;
    ASSERT_TRUE(file.open(kPath));
    int peer = device.accept();
    // 30 bytes for a 24-byte block: the read must fail with EMSGSIZE rather than hand over the
    // first 24.
    char big[30] = {};
    send(peer, big, sizeof big, 0);
    char block[24];
    EXPECT_FALSE(file.readBlock(block, sizeof block));
    EXPECT_EQ(LastError(), static_cast<std::uint32_t>(EMSGSIZE));
}

TEST(DeviceFile, AGonePeerFailsEveryTransferWithoutSignals) {
    RawDevice device;
    DeviceFile file;
    ASSERT_TRUE(file.open(kPath));
    device.accept();
    device.closePeer();
    char block[24] = {};
    EXPECT_FALSE(file.readBlock(block, sizeof block));
    EXPECT_FALSE(
        file.writeMessages(block, sizeof block));  // would raise SIGPIPE without MSG_NOSIGNAL
    EXPECT_TRUE(file.close());
    EXPECT_FALSE(file.isOpen());
    // A closed file has no connection to renew, so this fails instead of opening one, and a second
    // close reports failure too.
    EXPECT_FALSE(file.reconnectIfOutOfStep());
    EXPECT_FALSE(file.close());
}

// Each way a connection can fall out of step with its unit makes the next exchange start on a new
// connection, so that nothing of the old one is ever read as a reply.
TEST(DeviceFile, AConnectionOutOfStepIsReplacedBeforeTheNextExchange) {
    RawDevice device;
    DeviceFile file;
    ASSERT_TRUE(file.open(kPath));
    int first = device.accept();
    ASSERT_TRUE(file.reconnectIfOutOfStep());  // nothing wrong yet: the same connection
    char block[24] = {};

    send(first, "stale", 5, 0);  // a message that no command asked for
    // The waiting message does not replace the connection yet: x still arrives on the first one,
    // and the read below returns fresh, not stale. The next reconnectIfOutOfStep call, after that
    // exchange, makes the switch.
    ASSERT_TRUE(file.reconnectIfOutOfStep());
    ASSERT_TRUE(file.writeMessages("x", 1));
    char got[8];
    EXPECT_EQ(recv(first, got, sizeof got, 0), 1);
    send(first, "fresh", 5, 0);
    ASSERT_TRUE(file.readBlock(block, sizeof block));
    EXPECT_EQ(std::string(block, 5), "fresh");  // the waiting message was not taken as the reply
    ASSERT_TRUE(file.reconnectIfOutOfStep());   // and the connection is replaced afterwards
    // This accept returns only if the client has connected again, so getting past it already shows
    // the replacement.
    int second = device.accept();
    EXPECT_TRUE(closedByClient(first));

    // 27 bytes do not fit the 24-byte block. The failed read alone puts the connection out of
    // step, without a call to markOutOfStep.
    send(second, "too long for the block.....", 27, 0);
    EXPECT_FALSE(file.readBlock(block, sizeof block));
    ASSERT_TRUE(file.reconnectIfOutOfStep());
    int third = device.accept();

    file.markOutOfStep();
    ASSERT_TRUE(file.reconnectIfOutOfStep());
    int fourth = device.accept();
    EXPECT_TRUE(closedByClient(third));
    EXPECT_FALSE(closedByClient(fourth));
}

TEST(DeviceFile, AForkedChildNeverUsesItsParentsConnection) {
    RawDevice device;
    DeviceFile file;
    ASSERT_TRUE(file.open(kPath));
    int parentSide = device.accept();
    pid_t child = fork();
    if (child == 0) {
        bool ok = file.reconnectIfOutOfStep() && file.writeMessages("child", 5);
        _exit(ok ? 0 : 1);
    }
    // The listener is shared across the fork, but the parent accepts here, so it holds the unit's
    // end of both connections.
    int childSide = device.accept();
    char got[8];
    EXPECT_EQ(recv(childSide, got, sizeof got, 0), 5);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A result of 0 would mean the connection was closed and a positive one that the child had
    // written to it.
    EXPECT_EQ(recv(parentSide, got, sizeof got, MSG_DONTWAIT), -1);  // untouched and still open
    // The child's reconnect must not affect the parent, whose message still arrives on the
    // original connection.
    ASSERT_TRUE(file.reconnectIfOutOfStep());
    ASSERT_TRUE(file.writeMessages("parent", 6));
    EXPECT_EQ(recv(parentSide, got, sizeof got, 0), 6);
}

TEST(DeviceFile, ASilentUnitFailsTheTransferAfterTheTimeout) {
    // Set before the file is created, and it stays in the environment for tests that run later in
    // this process.
    setenv("BREVONIX_TRANSFER_TIMEOUT_MS", "200", 1);
    RawDevice device;
    DeviceFile file;
    ASSERT_TRUE(file.open(kPath));
    device.accept();
    char block[24];
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(file.readBlock(block, sizeof block));
    EXPECT_EQ(LastError(), static_cast<std::uint32_t>(ETIMEDOUT));
    // The lower bound leaves 50 ms of slack under the 200 ms limit; it rules out a read that gives
    // up at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

}  // namespace
