#include "brevonix/platform/device_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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
        listen(listen_, 4);
    }
    ~RawDevice() {
        if (peer_ >= 0) close(peer_);
        close(listen_);
        unlink(path_.c_str());
    }
    int accept() { return peer_ = ::accept(listen_, nullptr, nullptr); }
    void closePeer() {
        close(peer_);
        peer_ = -1;
    }

  private:
    std::string path_;
    int listen_ = -1;
    int peer_ = -1;
};

constexpr const char* kPath = "\\\\.\\BrevonixDevice7";

TEST(DeviceFile, OpenFailsWhenNoUnitServesTheFile) {
    brvx::test::testNamespace();
    DeviceFile file;
    EXPECT_FALSE(file.open(kPath));
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(lastError(), static_cast<std::uint32_t>(ENOENT));
}

TEST(DeviceFile, WritesTravelAsMessagesOfAtMost64KiB) {
    RawDevice device;
    DeviceFile file;
    ASSERT_TRUE(file.open(kPath));
    int peer = device.accept();
    std::vector<unsigned char> data(100000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
    std::thread writer([&] { EXPECT_TRUE(file.write(data.data(), data.size())); });
    std::vector<unsigned char> received;
    std::vector<ssize_t> sizes;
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

TEST(DeviceFile, ReadCollectsMessagesUntilTheLengthIsComplete) {
    RawDevice device;
    DeviceFile file;
    ASSERT_TRUE(file.open(kPath));
    int peer = device.accept();
    send(peer, "0123456789", 10, 0);
    send(peer, "abcdefghijklmn", 14, 0);
    char block[24];
    ASSERT_TRUE(file.read(block, sizeof block));
    EXPECT_EQ(std::string(block, 24), "0123456789abcdefghijklmn");
}

TEST(DeviceFile, AMessageLongerThanExpectedFailsTheRead) {
    RawDevice device;
    DeviceFile file;
    ASSERT_TRUE(file.open(kPath));
    int peer = device.accept();
    char big[30] = {};
    send(peer, big, sizeof big, 0);
    char block[24];
    EXPECT_FALSE(file.read(block, sizeof block));
    EXPECT_EQ(lastError(), static_cast<std::uint32_t>(EMSGSIZE));
}

TEST(DeviceFile, AGonePeerFailsEveryTransferWithoutSignals) {
    RawDevice device;
    DeviceFile file;
    ASSERT_TRUE(file.open(kPath));
    device.accept();
    device.closePeer();
    char block[24] = {};
    EXPECT_FALSE(file.read(block, sizeof block));
    EXPECT_FALSE(file.write(block, sizeof block));  // would raise SIGPIPE without MSG_NOSIGNAL
    EXPECT_TRUE(file.close());
    EXPECT_FALSE(file.isOpen());
    EXPECT_FALSE(file.write(block, sizeof block));
    EXPECT_FALSE(file.close());
}

}  // namespace
