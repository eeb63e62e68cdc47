// A scripted stand-in for a unit on one device file: records every command block and data phase
// it receives and answers with what the test scripts, or breaks the exchange on purpose.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brvx::test {

using Block = std::array<std::uint8_t, 24>;

struct Reply {
    enum class Break { None, BeforeData, BeforeStatus };
    std::uint8_t status = 0;
    std::uint8_t value = 0;
    std::vector<std::uint8_t> dataIn;  // for a data phase from the unit; padded with zeros
    Break breakAt = Break::None;       // close the connection instead of answering
    Block* statusBlock = nullptr;      // send exactly these bytes as the status block
    // Hostile answers: a data message longer than announced (data phases of up to 64 KiB), a
    // status message cut short, one more status block than asked for, or no answer at all.
    std::size_t extraDataBytes = 0;
    std::size_t statusLength = 24;
    bool extraStatus = false;
    bool silent = false;
    // A unit that numbers its replies: the status block carries the exchange's number (the
    // connection's count of command blocks) and the numbered mark.
    bool numbered = false;
    // Sent as soon as the command block has arrived, before the data phase and the status: late
    // duplicates of earlier replies, or any stray message.
    std::vector<std::vector<std::uint8_t>> sentFirst;
    // Instead of an answer: a status block numbered for this exchange's predecessor (or one past
    // it when wrongAhead) every strayEveryMs, strayCount times or until the client goes.
    int strayEveryMs = 0;
    int strayCount = 0;
    bool wrongAhead = false;
};

// A status block as a numbering unit sends it: status, value, the exchange's number and the
// numbered mark.
Block NumberedStatus(std::uint32_t number, std::uint8_t status = 0, std::uint8_t value = 0);

struct RecordedExchange {
    Block command;
    std::vector<std::uint8_t> dataOut;
    std::uint32_t number = 0;  // of the command blocks on its connection, from 1
    std::uint32_t dataLength() const {
        return std::uint32_t(command[8]) << 24 | std::uint32_t(command[9]) << 16 |
               std::uint32_t(command[10]) << 8 | command[11];
    }
    std::uint8_t opcode() const { return command[14]; }
};

class WirePeer {
  public:
    using Responder = std::function<Reply(const RecordedExchange&)>;

    // Serves <namespace>/BrevonixDevice<device>.
    explicit WirePeer(unsigned device);
    ~WirePeer();

    void respond(Responder responder);
    std::vector<RecordedExchange> exchanges() const;
    std::vector<std::uint8_t> opcodes() const;
    void clear();
    int connectionsAccepted() const { return accepted_.load(); }
    int connectionsClosed() const { return closed_.load(); }
    // Exchanges of two connections that overlapped in time: must stay 0 under the I/O mutex.
    int interleavings() const { return interleavings_.load(); }
    // Streams of stray blocks that the client ended by going before the last block was sent.
    int strayStreamsCutShort() const { return strayStreamsCutShort_.load(); }
    // Waits until at least n connections have been closed by their clients.
    bool waitClosed(int n, int timeoutMs = 30000) const;
    // Waits until no connection is between a command it received and the last byte of its
    // answer (a silent one counts as done): what the unit sent has reached the client.
    bool waitQuiet(int timeoutMs = 30000) const;

  private:
    void acceptLoop();
    void serve(int fd);

    std::string path_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Responder responder_;
    std::vector<RecordedExchange> log_;
    std::vector<int> connections_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
    std::atomic<int> accepted_{0};
    std::atomic<int> closed_{0};
    std::atomic<int> active_{0};
    std::atomic<int> interleavings_{0};
    std::atomic<int> strayStreamsCutShort_{0};
    int answering_ = 0;  // under mutex_
};

// The current namespace directory (the test launcher's).
std::string testNamespace();

}  // namespace brvx::test
