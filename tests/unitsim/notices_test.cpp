// The unit's notices and numbered replies, over the wire: a connection that hands over a notice
// descriptor with a command block is signalled when its trigger status gains a flag, whatever
// made it gain one, and every reply carries the connection's exchange number.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "brevonix/protocol/blocks.h"
#include "sim_client.h"
#include "unit_server.h"
#include "wire_peer.h"

namespace brvx::sim {
namespace {

using test::RawClient;

// Milliseconds handed to poll as its limit. A notice that arrives ends the wait at once, so a
// passing test does not spend this time.
constexpr int kHangMs = 5000;  // only catches a hang

// Owns an eventfd whose descriptor is handed over with a command block. The kernel counter adds up
// the signals and a read sets it back to zero, so two signals between takes give 2, and a test
// that expects 1 also notices a signal too many.
class Notice {
  public:
    Notice() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Notice() { ::close(fd_); }
    int fd() const { return fd_; }
    // The notices counted since the last take (0 when none came).
    std::uint64_t take() {
        std::uint64_t count = 0;
        // With the counter at zero the non-blocking read fails with -1, which differs from the 8
        // bytes of a full read, so the answer is 0.
        return ::read(fd_, &count, sizeof count) == sizeof count ? count : 0;
    }
    // Waits (up to kHangMs) for a notice and takes it.
    std::uint64_t await() {
        pollfd entry{fd_, POLLIN, 0};
        // On a timeout poll gives 0 and so does await, which turns a missing notice into a failed
        // expectation and not an endless test.
        return poll(&entry, 1, kHangMs) == 1 ? take() : 0;
    }

  private:
    int fd_;
};

// Sends a command that has no data phase and takes the next status block in the queue, which need
// not belong to that command. It uses EXPECT because gtest's ASSERT macros return without a value
// and do not compile in a function that returns one.
protocol::StatusBlock Answer(RawClient& client, std::array<std::uint8_t, 24> command,
                             int notice = -1) {
    protocol::StatusBlock reply;
    EXPECT_TRUE(client.socket().send(command.data(), command.size(), notice));
    EXPECT_EQ(client.socket().receive(reply.bytes.data(), reply.bytes.size()), 24);
    return reply;
}

std::array<std::uint8_t, 24> Block(std::uint8_t opcode, std::uint8_t p15 = 0, std::uint8_t p16 = 0,
                                   std::uint8_t p17 = 0) {
    auto block = RawClient::block(opcode);
    block[15] = p15;
    block[16] = p16;
    block[17] = p17;
    return block;
}

// Register 16 holds the port directions, one bit per port, so the value 0x01 makes port A an input
// and the other ports outputs.
const auto kPortAInput = Block(0x22, 16, 0x01);
// Port 0, mode 1 (ALT), mask 0xFF: a change of any bit of port A is a hit.
const auto kAltPortA = Block(0x95, 0, 1, 0xFF);
const auto kStatus = Block(0x97);
const auto kEventPortA = Block(0x98, 0);

class NoticesTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server.plug(0)); }
    std::string path() const { return dir + "/BrevonixDevice0"; }

    std::string dir = test::testNamespace();
    ManualClock clock;
    // Declared after dir and clock because it is built from both; being destroyed first, it is
    // gone before they are.
    UnitServer server{dir, clock};
};

TEST_F(NoticesTest, RepliesAreNumberedPerConnectionAndSayWhetherTheUnitNotifies) {
    RawClient plain(path()), notified(path());
    Notice notice;
    for (std::uint32_t number = 1; number <= 3; ++number) {
        auto reply = Answer(plain, Block(0x00));
        EXPECT_TRUE(reply.numbered());
        EXPECT_FALSE(reply.notifies());
        EXPECT_EQ(reply.number(), number);
    }
    auto first = Answer(notified, Block(0x00), notice.fd());
    EXPECT_EQ(first.number(), 1u) << "numbers are the connection's own";
    EXPECT_TRUE(first.notifies()) << "from the block that handed the descriptor over";
    EXPECT_TRUE(Answer(notified, Block(0x00)).notifies()) << "and on every later one";
}

TEST_F(NoticesTest, AConnectionIsSignalledWhenItsStatusGainsAFlagAndOnlyThen) {
    RawClient watcher(path()), other(path());
    Notice notice, otherNotice;
    ASSERT_EQ(Answer(watcher, kPortAInput, notice.fd()).status(), 0);
    // No descriptor goes along here: the one from the block before stays with the connection.
    ASSERT_EQ(Answer(watcher, kAltPortA).status(), 0);
    ASSERT_EQ(Answer(other, kStatus, otherNotice.fd()).status(), 0);
    ASSERT_TRUE(server.driveInput(0, 0, 0x11));  // the control channel's way in
    EXPECT_EQ(notice.await(), 1u);
    ASSERT_TRUE(server.driveInput(0, 0, 0x22));
    EXPECT_EQ(notice.take(), 0u) << "a flag already up gains nothing";
    // Fetching the event gives the latest value and lowers the flag. Without this step the 0x33
    // below would find the flag still up and cause no notice.
    EXPECT_EQ(Answer(watcher, kEventPortA).value(), 0x22);
    ASSERT_TRUE(server.driveInput(0, 0, 0x33));
    EXPECT_EQ(notice.await(), 1u) << "fetched, then flagged again";
    EXPECT_EQ(otherNotice.take(), 0u) << "no condition, no notice";
    // Another program's write that makes a port an input: the change its pins held is accepted.
    ASSERT_EQ(Answer(watcher, kEventPortA).value(), 0x33);
    ASSERT_EQ(Answer(watcher, Block(0x22, 16, 0x00)).status(), 0);  // port A an output again
    ASSERT_TRUE(server.driveInput(0, 0, 0x44));                     // pins only: not an input
    EXPECT_EQ(notice.take(), 0u);
    ASSERT_EQ(Answer(other, kPortAInput).status(), 0);
    EXPECT_EQ(notice.await(), 1u) << "the other connection's write made the change count";
}

TEST_F(NoticesTest, AChangeTheFilterHeldBackIsNoticedWhenItsTimeComesWithNobodyAsking) {
    RawClient watcher(path());
    Notice notice;
    ASSERT_EQ(Answer(watcher, kPortAInput, notice.fd()).status(), 0);
    ASSERT_EQ(Answer(watcher, kAltPortA).status(), 0);
    ASSERT_EQ(Answer(watcher, Block(0x90, 3)).status(), 0);  // 5.04 ms per sample
    ASSERT_EQ(Answer(watcher, Block(0x91, 2)).status(), 0);  // two samples
    ASSERT_EQ(Answer(watcher, Block(0x92)).status(), 0);
    ASSERT_TRUE(server.driveInput(0, 0, 0x5A));
    // Two samples of 5040 us make 10080 us, so 10079 us is the last moment before the change is
    // accepted.
    clock.advanceMicros(10'079);
    EXPECT_EQ(notice.take(), 0u) << "the unit's clock has not reached the acceptance yet";
    clock.advanceMicros(1);
    EXPECT_EQ(notice.await(), 1u) << "accepted by the unit's timer";
    auto log = server.wireLog(0);
    // The five are the commands sent above. The log is copied before the event is fetched, which
    // would add a sixth.
    EXPECT_EQ(log.size(), 5u) << "nobody asked";
    EXPECT_EQ(Answer(watcher, kEventPortA).value(), 0x5A);
}

TEST_F(NoticesTest, AnEndedConnectionSignalsItsDescriptorOnceMore) {
    // Outlives both clients, and each await empties the counter, so the second 1 can only come
    // from the unplugging.
    Notice notice;
    {
        RawClient watcher(path());
        ASSERT_EQ(Answer(watcher, Block(0x00), notice.fd()).status(), 0);
    }
    EXPECT_EQ(notice.await(), 1u) << "the client went";
    RawClient unplugged(path());
    ASSERT_EQ(Answer(unplugged, Block(0x00), notice.fd()).status(), 0);
    ASSERT_TRUE(server.unplug(0));
    EXPECT_EQ(notice.await(), 1u) << "the unit went";
}

TEST_F(NoticesTest, AUnitThatAnswersTwiceSendsTheDuplicateAfterTheNextCommandNumberedAsBefore) {
    RawClient client(path());
    Fault twice;
    twice.kind = Fault::Kind::Twice;
    twice.opcode = 0x20;
    twice.remaining = 1;
    ASSERT_TRUE(server.addFault(0, twice));
    EXPECT_EQ(Answer(client, Block(0x20)).number(), 1u);
    // Answer reads a single block, here the held-back copy numbered 1. The reply to this command
    // stays queued and is read next, with number 2.
    EXPECT_EQ(Answer(client, Block(0x00)).number(), 1u) << "the late duplicate comes first";
    protocol::StatusBlock own;
    ASSERT_EQ(client.socket().receive(own.bytes.data(), own.bytes.size()), 24);
    EXPECT_EQ(own.number(), 2u);
    EXPECT_EQ(own.bytes[protocol::kOpcodeOffset], 0x00);
}

}  // namespace
}  // namespace brvx::sim
