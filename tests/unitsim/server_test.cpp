/*
 * Runs a unit server in a namespace of its own and checks it from outside: over the device sockets
 * with RawClient, over the control channel, and through direct calls that plug units, inject
 * faults and drive inputs. The fixture plugs unit 0 first, so a test can connect to path(0)
 * straight away. Replies are compared byte by byte: byte 12 is the status, 0 for success, and byte
 * 16 the value read. RawClient's ok only says that the exchange went through, so a refused command
 * still has ok set. No test here moves the manual clock; those that need time to pass sleep or
 * wait on a socket.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "brevonix/platform/clock.h"
#include "brevonix/platform/process_name.h"
#include "control_client.h"
#include "sim_client.h"
#include "unit_model.h"
#include "unit_server.h"
#include "wire_peer.h"

namespace brvx::sim {
namespace {

using test::RawClient;

class ServerTest : public ::testing::Test {
  protected:
    // A failed ASSERT here keeps gtest from running the test body, so no test goes on without its
    // unit.
    void SetUp() override { ASSERT_TRUE(server.plug(0)); }
    std::string path(unsigned n) const { return dir + "/BrevonixDevice" + std::to_string(n); }

    std::string dir = test::testNamespace();
    ManualClock clock;
    // Needs dir and clock to exist before it and to outlast it, hence its place after them.
    UnitServer server{dir, clock};
};

TEST_F(ServerTest, AnswersTheProtocolAndLogsEveryExchange) {
    RawClient client(path(0));
    ASSERT_TRUE(client.connected());
    auto poke = RawClient::block(0x22);
    poke[15] = 3;
    poke[16] = 0x9C;
    ASSERT_TRUE(client.exchange(poke).ok);
    auto peek = RawClient::block(0x20);
    peek[15] = 3;
    auto reply = client.exchange(peek);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.status[12], 0);
    EXPECT_EQ(reply.status[16], 0x9C);
    // More than the 65536 bytes RawClient sends at a time, so the data phase travels as two
    // messages, and the echo shows that they were joined in order.
    std::vector<std::uint8_t> payload(70000, 0x42);
    ASSERT_TRUE(client.exchange(RawClient::block(0xFD, 70000), payload).ok);
    auto echo = client.exchange(RawClient::block(0xFE, 70000, 0x80));
    ASSERT_TRUE(echo.ok);
    EXPECT_EQ(echo.dataIn, payload);

    auto log = server.wireLog(0);
    // One record per exchange, oldest first: register write, register read, echo write, echo read.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].opcode(), 0x22);
    // For data going to the unit the record keeps the bytes themselves; for data coming from it
    // the length is checked.
    EXPECT_EQ(log[2].dataOut.size(), 70000u);
    EXPECT_EQ(log[3].dataInLength, 70000u);
    EXPECT_EQ(log[1].status[16], 0x9C);
}

TEST_F(ServerTest, ProtocolViolationsCloseOnlyTheOffendingConnection) {
    RawClient good(path(0));
    struct Case {
        const char* name;
        std::vector<std::uint8_t> message;
    };
    auto badSignature = RawClient::block(0x20);
    badSignature[0] = 'X';
    // The first case has the full 24 bytes and one wrong letter, the second the right letters but
    // only 5 bytes, so each breaks a single rule.
    for (const Case& c : {Case{"bad signature", {badSignature.begin(), badSignature.end()}},
                          Case{"truncated block", {'B', 'R', 'V', 'C', 0}}}) {
        SCOPED_TRACE(c.name);
        // Connected anew for each case, because the violation costs the client its connection.
        RawClient bad(path(0));
        ASSERT_TRUE(bad.socket().send(c.message.data(), c.message.size()));
        std::uint8_t byte;
        // Receiving 0 bytes means that the server closed its end; an error status would have
        // arrived as data.
        EXPECT_EQ(bad.socket().receive(&byte, 1), 0) << "connection not closed";
        EXPECT_TRUE(good.exchange(RawClient::block(0x00)).ok);
    }
    // An opcode nobody knows is no violation: the framing is whole, so it gets a status and the
    // connection stays open.
    auto unknown = good.exchange(RawClient::block(0x55));
    ASSERT_TRUE(unknown.ok);
    EXPECT_EQ(unknown.status[12], kStatusUnknownCommand);
}

// A request the unit refuses is answered with an error status inside whole framing: the announced
// data phase still travels, and the connection goes on.
TEST_F(ServerTest, RefusedDataPhasesStillTravelAndAreAnsweredWithAStatus) {
    RawClient client(path(0));
    // 2097152 bytes, more than the unit's buffer takes.
    const std::uint32_t overBuffer = 2 << 20;
    struct Case {
        const char* name;
        std::array<std::uint8_t, 24> command;
        std::size_t dataOut;
        std::uint8_t status;
    };
    for (const Case& c : {Case{"read echo over the buffer",
                               RawClient::block(0xFE, overBuffer, 0x80), 0, kStatusOutOfRange},
                          Case{"write echo over the buffer", RawClient::block(0xFD, overBuffer),
                               overBuffer, kStatusOutOfRange},
                          Case{"a megabyte for a command that takes none",
                               RawClient::block(0x20, 1 << 20), 1 << 20, kStatusBadLength}}) {
        SCOPED_TRACE(c.name);
        // For the read case dataOut is 0 and the vector empty: the length in the command block
        // alone announces what the unit has to send.
        auto reply = client.exchange(c.command, std::vector<std::uint8_t>(c.dataOut, 0x33));
        ASSERT_TRUE(reply.ok);
        EXPECT_EQ(reply.status[12], c.status);
        // Bit 0x80 of byte 12 marks a data phase that comes from the unit. Although refused, it
        // delivers the full announced length, and its last byte is zero.
        if (c.command[12] & 0x80) {
            EXPECT_EQ(reply.dataIn.size(), overBuffer);
            EXPECT_EQ(reply.dataIn.back(), 0);
        }
        // If the unit had left part of a data phase unread or unsent, this exchange would be out
        // of step and not end with a status of 0.
        EXPECT_EQ(client.exchange(RawClient::block(0x00)).status[12], 0);
    }
}

TEST_F(ServerTest, TheWireLogKeepsWithinItsBytes) {
    const std::size_t limit = 1 << 20;
    // Set before any traffic, so the limit holds for each record from the first one on.
    server.setWireLogLimit(limit);
    RawClient client(path(0));
    std::vector<std::uint8_t> megabyte(1 << 20, 0x5A);
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(client.exchange(RawClient::block(0xFD, 1 << 20), megabyte).ok);
    ASSERT_TRUE(client.exchange(RawClient::block(0x00)).ok);
    std::size_t kept = 0;
    auto log = server.wireLog(0);
    // A record counts with its own size plus its data. One megabyte of data is already 1048576
    // bytes, the whole limit, so a record holding it is over by the size of WireRecord and cannot
    // stay.
    for (const auto& record : log) kept += sizeof(WireRecord) + record.dataOut.size();
    EXPECT_LE(kept, limit);
    ASSERT_FALSE(log.empty());
    // The small last exchange fits, and being the newest it stands at the end of the log.
    EXPECT_EQ(log.back().opcode(), 0x00);  // the newest are kept

    // With no bytes allowed not even a record without data fits, and the one kept so far has to go
    // as well.
    server.setWireLogLimit(0);
    ASSERT_TRUE(client.exchange(RawClient::block(0x00)).ok);
    EXPECT_TRUE(server.wireLog(0).empty());
}

TEST_F(ServerTest, AnIdleControlClientDoesNotHoldUpTheNext) {
    ASSERT_TRUE(server.startControl());
    std::string control = dir + "/brevonix-unitsim.control";
    // Connects first and sends nothing, so a server that handled one control client after the
    // other would be stuck on it.
    auto idle = platform::SeqpacketSocket::connect(control);
    ASSERT_TRUE(idle);
    auto asking = platform::SeqpacketSocket::connect(control);
    ASSERT_TRUE(asking);
    ASSERT_TRUE(asking->send("show 0", 6));
    ASSERT_TRUE(asking->waitReadable(30000));
    char reply[16];
    EXPECT_GT(asking->receive(reply, sizeof reply), 0);
    // Answered while the idle client still has its connection: not after its deadline dropped it.
    EXPECT_FALSE(idle->waitReadable(0)) << "the idle client was dropped before the answer";
}

// A client beyond those served at once is told the server is busy, and the command line's
// exchange asks again until it is answered.
TEST_F(ServerTest, AControlClientBeyondTheLimitIsToldAndAsksAgain) {
    ASSERT_TRUE(server.startControl());
    std::string control = dir + "/brevonix-unitsim.control";
    // Holds the connections open: destroying an element closes its socket and gives its slot back.
    std::vector<std::unique_ptr<platform::SeqpacketSocket>> idle;
    for (std::size_t i = 0; i < sim::UnitServer::kMaxControlClients; ++i) {
        idle.push_back(platform::SeqpacketSocket::connect(control));
        ASSERT_TRUE(idle.back());
    }
    // Connecting still succeeds beyond the limit; the refusal comes as a reply, without any
    // request being sent.
    auto refused = platform::SeqpacketSocket::connect(control);
    ASSERT_TRUE(refused);
    ASSERT_TRUE(refused->waitReadable(30000));
    char reply[128] = {};
    // One byte less than the array, which starts zeroed, so the text is terminated for the
    // comparison below.
    ASSERT_GT(refused->receive(reply, sizeof reply - 1), 0);
    EXPECT_STREQ(reply, sim::kControlBusyReply);
    idle.pop_back();  // a slot frees: its thread sees the client go
    // The slot may not be free yet when this first asks, so the busy reply can still come; the
    // call asks again, within its 30000 ms.
    sim::ControlReply answered = sim::ExchangeControl(control, "show 0", 30000);
    EXPECT_EQ(answered.outcome, sim::ControlReply::Outcome::Answered);
    // A search from the end that may only match at position 0 gives 0 exactly when the text starts
    // with "ok", so this is a prefix test.
    EXPECT_EQ(answered.text.rfind("ok\n", 0), 0u) << answered.text;
}

TEST_F(ServerTest, AClientVanishingMidDataPhaseLeavesTheOthersServed) {
    RawClient other(path(0));
    for (int i = 0; i < 20; ++i) {
        RawClient vanishing(path(0));
        // Announces 200000 bytes, of which at most 65536 are sent below, so at least 134464 are
        // outstanding when the client is destroyed.
        auto command = RawClient::block(0xFD, 200000);
        ASSERT_TRUE(vanishing.socket().send(command.data(), 24));
        std::vector<std::uint8_t> part(65536);
        vanishing.socket().send(part.data(), part.size());
    }  // each goes away with most of its data unsent
    EXPECT_TRUE(other.exchange(RawClient::block(0x00)).ok);
    // The first check covers a connection that was open all along, this one that new connections
    // are still accepted after twenty broken ones.
    EXPECT_TRUE(RawClient(path(0)).exchange(RawClient::block(0x00)).ok);
}

TEST_F(ServerTest, UnplugFailsOpenConnectionsAndRemovesTheFilePlugBringsAFreshUnit) {
    RawClient client(path(0));
    auto poke = RawClient::block(0x22);
    // Byte 15 stays 0, so this writes register 0, the output of port A, leaving a value that a
    // unit kept across the unplugging would still show.
    poke[16] = 0x77;
    ASSERT_TRUE(client.exchange(poke).ok);
    ASSERT_TRUE(server.unplug(0));
    // The client object is still there, but its connection ended with the unit, so the exchange
    // stops at a failed send or receive.
    EXPECT_FALSE(client.exchange(RawClient::block(0x00)).ok);
    EXPECT_FALSE(std::filesystem::exists(path(0)));
    EXPECT_FALSE(RawClient(path(0)).connected());
    // Unplugging a unit that is not there is reported as false.
    EXPECT_FALSE(server.unplug(0));

    ASSERT_TRUE(server.plug(0));
    EXPECT_TRUE(std::filesystem::exists(path(0)));
    // The old client does not come back to life with the new unit; a new connection is needed.
    RawClient again(path(0));
    auto reply = again.exchange(RawClient::block(0x20));
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.status[16], 0) << "a freshly powered unit";
}

TEST_F(ServerTest, FaultsAnswerStallOrDropAsInjected) {
    RawClient client(path(0));
    // No kind is set, and the default kind answers with the given status. With remaining at 1 it
    // meets the first 0x20 command and leaves the second alone.
    Fault status;
    status.opcode = 0x20;
    status.status = 7;
    status.remaining = 1;
    ASSERT_TRUE(server.addFault(0, status));
    EXPECT_EQ(client.exchange(RawClient::block(0x20)).status[12], 7);
    EXPECT_EQ(client.exchange(RawClient::block(0x20)).status[12], 0) << "count used up";

    // Neither opcode nor count is set here, and the fault meets a 0x00 command, so the default is
    // not bound to 0x20. The connection ends where the status block would have come.
    Fault drop;
    drop.kind = Fault::Kind::Drop;
    drop.phase = Fault::Phase::Status;
    ASSERT_TRUE(server.addFault(0, drop));
    EXPECT_FALSE(client.exchange(RawClient::block(0x00)).ok);
    ASSERT_TRUE(server.clearFaults(0));
    // Goes through a new client, since the first one lost its connection to the fault.
    EXPECT_TRUE(RawClient(path(0)).exchange(RawClient::block(0x00)).ok);
}

// The register write that makes PA an input.
std::array<std::uint8_t, 24> PortAAsInput() {
    auto poke = RawClient::block(0x22);
    poke[15] = 16;  // directions
    // The write replaces the whole direction register: bit 0 makes PA an input and the zero bits
    // make the other ports outputs.
    poke[16] = 0x01;
    return poke;
}

// The condition ALT mask 0xFF on PA: every change of PA hits.
std::array<std::uint8_t, 24> AnyChangeOfPortA() {
    // Byte 15 stays 0 and so names port 0, which is PA.
    auto alt = RawClient::block(0x95);
    alt[16] = 1;
    alt[17] = 0xFF;
    return alt;
}

// Over the wire: each connection's conditions are its own, and so are the hits they flag.
TEST_F(ServerTest, EachConnectionHasItsOwnConditionsAndHits) {
    RawClient first(path(0)), second(path(0));
    ASSERT_TRUE(first.exchange(PortAAsInput()).ok);
    ASSERT_TRUE(first.exchange(AnyChangeOfPortA()).ok);
    auto lowBits = RawClient::block(0x95);  // AND: the low four bits 0011
    lowBits[16] = 2;
    lowBits[17] = 0x0F;
    lowBits[18] = 0x03;
    ASSERT_TRUE(second.exchange(lowBits).ok);
    auto status = RawClient::block(0x97);
    auto event = RawClient::block(0x98);  // port 0
    // 0x5A ends in 1010, which is not 0011, so only the first connection's ALT condition hits.
    ASSERT_TRUE(server.driveInput(0, 0, 0x5A));
    EXPECT_EQ(first.exchange(status).status[16], 0x01);
    EXPECT_EQ(second.exchange(status).status[16], 0x00) << "not the second one's hit";
    // 0x53 ends in 0011: an AND hit for the second connection, and for the first another change,
    // whose value replaces the 0x5A it had not fetched.
    ASSERT_TRUE(server.driveInput(0, 0, 0x53));
    EXPECT_EQ(first.exchange(event).status[16], 0x53);
    EXPECT_EQ(first.exchange(status).status[16], 0x00);
    EXPECT_EQ(second.exchange(status).status[16], 0x01) << "fetched by the first one only";
    EXPECT_EQ(second.exchange(event).status[16], 0x53);
    RawClient late(path(0));
    // 0x10 ends in 0000 and hits only the first connection's condition. Its flag was down since
    // the fetch, so this change raises it again.
    ASSERT_TRUE(server.driveInput(0, 0, 0x10));
    EXPECT_EQ(late.exchange(status).status[16], 0x00) << "a new connection has no condition";
    EXPECT_EQ(first.exchange(status).status[16], 0x01);
}

// A hit on a port whose flag a connection has not fetched yet overwrites its data byte: each
// connection counts those in bytes 17 to 19 of its trigger status (from its start, MSB first). A
// unit that leaves its replies unmarked sends no count.
TEST_F(ServerTest, TheTriggerStatusCarriesItsConnectionsCountOfMergedHits) {
    auto merged = [](const test::RawReply& reply) {
        return reply.status[17] << 16 | reply.status[18] << 8 | reply.status[19];
    };
    for (bool marks : {true, false}) {
        SCOPED_TRACE(marks ? "numbered replies" : "plain replies");
        ASSERT_TRUE(server.setReplyMarks(0, marks));
        // New connections in each round, so their counts start at zero. The pins still hold 0x03
        // from the round before, which makes the 0x01 below a change again.
        RawClient fetching(path(0)), idle(path(0));
        ASSERT_TRUE(fetching.exchange(PortAAsInput()).ok);
        ASSERT_TRUE(fetching.exchange(AnyChangeOfPortA()).ok);
        ASSERT_TRUE(idle.exchange(AnyChangeOfPortA()).ok);
        auto status = RawClient::block(0x97);
        auto event = RawClient::block(0x98);  // port 0
        ASSERT_TRUE(server.driveInput(0, 0, 0x01));
        EXPECT_EQ(fetching.exchange(event).status[16], 0x01);
        ASSERT_TRUE(server.driveInput(0, 0, 0x02));  // merged for idle only
        // For fetching, 0x01 was fetched and 0x02 raised the flag anew, so only 0x03 is merged: 1.
        // For idle, 0x01 raised the flag and both later changes are merged: 2.
        ASSERT_TRUE(server.driveInput(0, 0, 0x03));  // merged for both
        test::RawReply fetchingStatus = fetching.exchange(status),
                       idleStatus = idle.exchange(status);
        EXPECT_EQ(fetchingStatus.status[16], 0x01);
        EXPECT_EQ(idleStatus.status[16], 0x01);
        EXPECT_EQ(merged(fetchingStatus), marks ? 1 : 0);
        EXPECT_EQ(merged(idleStatus), marks ? 2 : 0);
        EXPECT_EQ(fetching.exchange(event).status[16], 0x03) << "the latest value latched";
        // Fetching the event lowers the flag but leaves the count as it was.
        EXPECT_EQ(merged(fetching.exchange(status)), marks ? 1 : 0) << "a running count";
        EXPECT_EQ(merged(fetching.exchange(PortAAsInput())), 0)
            << "only the trigger status carries it";
    }
}

// The openers' lines of a control reply by connection number: the words after it.
std::map<unsigned, std::vector<std::string>> openerLines(const std::string& reply) {
    std::map<unsigned, std::vector<std::string>> lines;
    std::istringstream in(reply);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string kind, unit;
        unsigned connection = 0;
        // On a line of another form, such as "unit 0 openers 3", the number cannot be read. This
        // does no harm, as the kind is compared before anything is stored.
        words >> kind >> unit >> connection;
        if (kind != "opener") continue;
        // What follows the number: process id, user id, milliseconds the open exchange has waited,
        // milliseconds idle, process name. Of the two times, the one that does not apply is "-".
        for (std::string word; words >> word;) lines[connection].push_back(word);
    }
    return lines;
}

TEST_F(ServerTest, OpenersAreListedWithTheirPeerAndHowLongTheirExchangeWaits) {
    RawClient idle(path(0)), midData(path(0)), unread(path(0));
    // A full exchange shows that the server has accepted each client, which settles the connection
    // numbers: idle 1, midData 2, unread 3.
    for (RawClient* client : {&idle, &midData, &unread})
        ASSERT_TRUE(client->exchange(RawClient::block(0x00)).ok);  // accepted in this order
    auto echo = RawClient::block(0xFD, 16);  // announces 16 bytes and sends none
    ASSERT_TRUE(midData.socket().send(echo.data(), echo.size()));
    auto probe = RawClient::block(0x00);  // answered, but the answer is never read
    ASSERT_TRUE(unread.socket().send(probe.data(), probe.size()));
    // Real time passes here. The times are compared with 250 and not 300, which leaves some slack.
    platform::SleepMs(300);

    std::string reply = server.control("openers 0");
    ASSERT_EQ(reply.rfind("ok\nunit 0 openers 3\n", 0), 0u) << reply;
    auto lines = openerLines(reply);
    ASSERT_EQ(lines.size(), 3u) << reply;
    // The clients live in the test's own process, so all three openers have the same peer.
    std::string pid = std::to_string(getpid()), uid = std::to_string(getuid());
    for (auto& [connection, words] : lines) {
        SCOPED_TRACE(connection);
        ASSERT_EQ(words.size(), 5u);
        EXPECT_EQ(words[0], pid);
        EXPECT_EQ(words[1], uid);
        EXPECT_EQ(words[4], platform::ProcessName(getpid()));
    }
    auto& idleWords = lines[1];
    EXPECT_EQ(idleWords[2], "-") << "no exchange open";
    EXPECT_GE(std::stoul(idleWords[3]), 250u);
    // Connection 2 waits for its 16 bytes and connection 3 for its answer to be read. Both count
    // as an open exchange, so there is no idle time to show.
    for (unsigned waiting : {2u, 3u}) {
        SCOPED_TRACE(waiting);
        EXPECT_GE(std::stoul(lines[waiting][2]), 250u);
        EXPECT_EQ(lines[waiting][3], "-");
    }

    std::array<std::uint8_t, 24> status{};
    ASSERT_EQ(unread.socket().receive(status.data(), status.size()), 24);
    // Gives the server a moment to see that the answer was taken before it is asked again.
    platform::SleepMs(20);
    EXPECT_EQ(openerLines(server.control("openers 0"))[3][2], "-") << "the answer was read";
    EXPECT_EQ(server.control("openers 5").rfind("error: unit 5 is not plugged", 0), 0u);
    EXPECT_EQ(server.control("openers").rfind("ok\nunit 0 openers 3\n", 0), 0u);
}

TEST_F(ServerTest, ControlRequestsAreCheckedAndAnswered) {
    struct Case {
        const char* request;
        const char* replyStart;
    };
    // The requests run in this order against one server and build on each other: the second "plug
    // 3" fails because the first succeeded, and the second "unplug 3" because the unit is gone by
    // then. Unit 4 is never plugged, so its input is refused.
    for (Case c : {Case{"plug 3", "ok"},
                   Case{"plug 3", "error: unit 3 is already"},
                   Case{"plug 16", "error: device number"},
                   Case{"input 3 PC 0x5A", "ok"},
                   Case{"input 3 pf 255", "ok"},
                   Case{"input 3 PG 1", "error: port must be PA to PF, or 0 to 5\n"},
                   Case{"input 3 2 256", "error: value must be 0 to 255 (0x.. allowed)\n"},
                   Case{"input 4 0 1", "error: unit 4"},
                   Case{"show 3", "ok\nunit 3"},
                   Case{"fault 3 stall 0x20 50 2", "ok"},
                   Case{"fault 3 drop any data", "ok"},
                   Case{"fault 3 drop any later", "error: drop"},
                   Case{"fault 3 twice 0x20", "ok"},
                   Case{"fault 3 twice any 3", "ok"},
                   Case{"fault 3 twice any 3 4", "error: fault takes"},
                   Case{"fault 3 thrice any", "error: unknown fault 'thrice'"},
                   Case{"fault 3 clear", "ok"},
                   Case{"unplug 3", "ok"},
                   Case{"unplug 3", "error"},
                   Case{"dance", "error: unknown request"},
                   Case{"", "error: empty"},
                   Case{"plug 2 3", "error: 'plug' takes 1"},
                   Case{"stats", "error: 'stats' takes 1"},
                   Case{"input 3 PA", "error: 'input' takes 3"},
                   Case{"plug 3\x01", "error: a request is one line"}}) {
        // Compares only the start of the reply, so a case gives as much of the text as it cares
        // about.
        EXPECT_EQ(server.control(c.request).rfind(c.replyStart, 0), 0u) << c.request;
    }
    // The explicit length 14 counts 6 characters, the zero byte and 7 more. Without it the string
    // would end at "plug 3", a valid request.
    EXPECT_EQ(server.control(std::string("plug 3\0garbage", 14)).rfind("error: a request", 0), 0u);
    // Unit 3 was unplugged by the cases above, so this shows that neither malformed "plug 3" was
    // carried out in part.
    EXPECT_FALSE(server.isPlugged(3));
}

}  // namespace
}  // namespace brvx::sim
