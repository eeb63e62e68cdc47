#include "served_unit.h"

#include <unistd.h>

#include <algorithm>

#include "brevonix/platform/clock.h"
#include "brevonix/platform/process_name.h"
#include "brevonix/protocol/names.h"
#include "brevonix/protocol/opcodes.h"

namespace brvx::sim {

using platform::SeqpacketSocket;
using protocol::kMaxMessage;

namespace {

// A data phase for a command that takes none is still carried, up to one message; anything
// longer is carried in full and refused with a status.
constexpr std::uint32_t kStrayDataLimit = kMaxMessage;

// Counts exchanges that overlap in time on one unit.
class OverlapCounter {
  public:
    OverlapCounter(std::atomic<int>& inProgress, std::atomic<long>& overlaps)
        : inProgress_(inProgress) {
        if (inProgress_.fetch_add(1) != 0) ++overlaps;
    }
    ~OverlapCounter() { end(); }
    OverlapCounter(const OverlapCounter&) = delete;
    OverlapCounter& operator=(const OverlapCounter&) = delete;
    void end() {
        if (open_) inProgress_.fetch_sub(1);
        open_ = false;
    }

  private:
    std::atomic<int>& inProgress_;
    bool open_ = true;
};

}  // namespace

// One exchange under way: what came in, what goes back, and the fault that applies to it.
struct ServedUnit::Exchange {
    SeqpacketSocket& socket;
    UnitCommand command;
    std::optional<Fault> fault;
    WireRecord record;
    UnitAnswer answer;
    std::vector<std::uint8_t> dataIn;
    OverlapCounter overlap;
    std::uint32_t number = 0;  // the connection's count of command blocks, this one included
    // A trigger query's: the connection's merged count, taken with the answer.
    std::optional<std::uint32_t> merged = std::nullopt;

    bool dropsAt(Fault::Phase phase) const { return fault && fault->dropsAt(phase); }
};

bool ServedUnit::start(const std::string& path) {
    listener_ = SeqpacketSocket::listen(path);
    if (!listener_ || !acceptance_.valid()) return false;
    timer_ = platform::Thread::start([this] { runTimer(); });
    acceptor_ = platform::Thread::start([this] { acceptLoop(); });
    return timer_ != nullptr && acceptor_ != nullptr;
}

void ServedUnit::stop() {
    stopping_ = true;
    acceptance_.wake();  // kept until the timer's thread waits again, if it is not waiting now
    if (timer_) timer_->join();
    timer_.reset();
    // A listener shut down wakes the acceptor's wait: it then accepts nothing and sees the flag.
    if (listener_) listener_->shutdown();
    if (acceptor_) acceptor_->join();
    acceptor_.reset();
    Connections closing;
    {
        std::lock_guard lock(connectionsMutex_);
        for (auto& connection : connections_)
            if (connection->socket) connection->socket->shutdown();
        closing.swap(connections_);
    }
    for (auto& connection : closing) connection->thread->join();
    listener_.reset();
}

std::size_t ServedUnit::connectedClients() {
    std::lock_guard lock(connectionsMutex_);
    return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                  [](const auto& c) { return !c->done; }));
}

std::vector<Opener> ServedUnit::openers() {
    std::uint64_t now = platform::MonotonicMicros();
    auto millisSince = [now](std::uint64_t then) { return now > then ? (now - then) / 1000 : 0; };
    std::vector<Opener> list;
    std::lock_guard lock(connectionsMutex_);
    for (const auto& connection : connections_) {
        if (connection->done) continue;
        Opener opener{connection->id, connection->pid, connection->uid, connection->program, {}, 0};
        std::uint64_t commandAt = connection->commandAt, repliedAt = connection->repliedAt;
        // An exchange is open until its status is out and read by the opener.
        bool open =
            commandAt != 0 && (repliedAt < commandAt || connection->socket->unreadBytes() > 0);
        if (open)
            opener.waitingMs = millisSince(commandAt);
        else
            opener.idleMs = millisSince(commandAt == 0 ? connection->openedAt : repliedAt);
        list.push_back(std::move(opener));
    }
    return list;
}

void ServedUnit::logConnection(const Connection& connection, const std::string& what) {
    log("unit " + std::to_string(number) + ": connection " + std::to_string(connection.id) + what);
}

void ServedUnit::acceptLoop() {
    while (!stopping_) {
        auto socket = listener_->accept(-1);
        {
            std::lock_guard lock(connectionsMutex_);
            ReapFinished(connections_);
        }
        if (!socket || stopping_) continue;
        auto connection = std::make_unique<Connection>();
        connection->socket = std::move(socket);
        connection->id = nextConnection_++;
        connection->openedAt = platform::MonotonicMicros();
        if (auto peer = connection->socket->peer()) {
            connection->pid = peer->pid;
            connection->uid = peer->uid;
            connection->program = platform::ProcessName(peer->pid);
        }
        admit(std::move(connection));
    }
}

// The connection sees trigger hits from now on and is served by a thread of its own. False when
// no thread could be started: the connection is dropped.
bool ServedUnit::admit(std::unique_ptr<Connection> connection) {
    Connection* raw = connection.get();
    {
        std::lock_guard lock(mutex);
        model.attach(raw->id);
    }
    // Logged first, so that the line comes before anything the connection's thread logs.
    logConnection(*raw, " opened (pid " + std::to_string(raw->pid) + ", " + raw->program + ")");
    bool started;
    {
        std::lock_guard lock(connectionsMutex_);
        raw->thread = platform::Thread::start([this, raw] { serve(*raw); });
        started = raw->thread != nullptr;
        if (started) connections_.push_back(std::move(connection));
    }
    if (!started) {
        logConnection(*raw, " dropped: no thread to serve it");
        std::lock_guard lock(mutex);
        model.detach(raw->id);
    }
    return started;
}

void ServedUnit::serve(Connection& connection) {
    std::vector<std::uint8_t> message(kMaxMessage);
    while (!stopping_ && serveOne(connection, message)) {
        connection.repliedAt = platform::MonotonicMicros();
    }
    connection.socket->shutdown();
    {
        std::lock_guard lock(mutex);
        model.detach(connection.id);
        notices.hangUp(connection.id);
    }
    logConnection(connection, " closed");
    // The socket is closed now, not when the next client arrives and the acceptor reaps this
    // connection: an idle unit holds no finished connection's descriptor.
    std::lock_guard lock(connectionsMutex_);
    connection.socket.reset();
    connection.done = true;
}

// One exchange. False ends the connection: the client went, broke the protocol or a fault says so.
bool ServedUnit::serveOne(Connection& connection, std::vector<std::uint8_t>& message) {
    auto command = receiveCommand(connection, message);
    if (!command) return false;
    connection.commandAt = platform::MonotonicMicros();
    if (connection.lateDuplicate) {
        protocol::Block duplicate = *connection.lateDuplicate;
        connection.lateDuplicate.reset();
        if (!connection.socket->send(duplicate.data(), duplicate.size())) return false;
    }
    Exchange exchange{*connection.socket,
                      *command,
                      takeFault(command->opcode),
                      {},
                      {},
                      {},
                      OverlapCounter(exchangesInProgress, interleavings)};
    ++exchanges;
    exchange.number = ++connection.exchangeNumber;
    exchange.record.connection = connection.id;
    std::copy_n(message.begin(), protocol::kBlockSize, exchange.record.command.begin());
    if (exchange.dropsAt(Fault::Phase::Command)) return false;
    if (!carryOut(exchange, message)) return false;
    if (!reply(exchange)) return false;
    if (exchange.fault && exchange.fault->kind == Fault::Kind::Twice)
        connection.lateDuplicate = exchange.record.status;
    return true;
}

std::optional<UnitCommand> ServedUnit::receiveCommand(Connection& connection,
                                                      std::vector<std::uint8_t>& message) {
    bool truncated = false;
    int passed = -1;
    long got = connection.socket->receive(message.data(), message.size(), &truncated, &passed);
    auto command = got <= 0 || truncated
                       ? std::nullopt
                       : protocol::ParseCommand(message.data(), static_cast<std::size_t>(got));
    if (got > 0 && !command) logConnection(connection, ": not a command block, closing");
    if (passed < 0) return command;
    // A descriptor handed over with a command block is where the connection's notices go.
    if (!command || !marksReplies) {
        ::close(passed);
        return command;
    }
    std::lock_guard lock(mutex);
    notices.hand(connection.id, passed);
    return command;
}

// Takes the data phase to the unit and runs the command on the model, or refuses a data phase
// longer than the command allows.
bool ServedUnit::carryOut(Exchange& exchange, std::vector<std::uint8_t>& message) {
    const UnitCommand& command = exchange.command;
    std::uint32_t limit = std::max(UnitModel::dataLimit(command.opcode), kStrayDataLimit);
    if (command.dataLength > limit) {
        log("unit " + std::to_string(number) + ": data phase of " +
            std::to_string(command.dataLength) + " bytes refused");
        if (!carryRefusedDataPhase(exchange, message)) return false;
        exchange.answer.status =
            UnitModel::dataLimit(command.opcode) > 0 ? kStatusOutOfRange : kStatusBadLength;
        return true;
    }
    if (!receiveDataOut(exchange, message)) return false;
    exchange.dataIn.resize(command.dataFromUnit() ? command.dataLength : 0);
    std::lock_guard lock(mutex);
    exchange.answer = model.execute(command, exchange.record.dataOut, exchange.dataIn,
                                    exchange.record.connection);
    // Counted up to this answer: a data byte's reply counts every byte the fetched one overwrote.
    if (command.opcode == protocol::OP_GET_TRG_STATUS ||
        command.opcode == protocol::OP_GET_PORT_EVENT)
        exchange.merged = model.mergedHits(exchange.record.connection);
    wakeTimerIfPending();  // the filter or the directions may have changed
    return true;
}

// Applies the fault's stall and status, sends the data phase for the host and the status block.
bool ServedUnit::reply(Exchange& exchange) {
    const std::optional<Fault>& fault = exchange.fault;
    if (fault && fault->kind == Fault::Kind::Stall) stall(fault->stallMs);
    if (fault && fault->kind == Fault::Kind::Status) exchange.answer.status = fault->status;
    if (!sendDataIn(exchange)) return false;
    if (exchange.dropsAt(Fault::Phase::Status)) return false;
    WireRecord& record = exchange.record;
    record.dataInLength = static_cast<std::uint32_t>(exchange.dataIn.size());
    record.status =
        protocol::EncodeStatus(record.command, exchange.answer.status, exchange.answer.value);
    protocol::Block status;
    {
        std::lock_guard lock(mutex);
        if (marksReplies) {
            protocol::NumberStatus(record.status, exchange.number,
                                   notices.holds(record.connection));
            if (exchange.merged) protocol::StoreMergedCount(record.status, *exchange.merged);
        }
        status = record.status;
        wire.remember(std::move(record));
    }
    exchange.overlap.end();  // a client may start its next exchange as soon as this reply is out
    return exchange.socket.send(status.data(), status.size());
}

// Counted on the clock, not in sleeps: a loaded machine stretches each sleep.
void ServedUnit::stall(std::uint32_t ms) {
    const std::uint32_t start = platform::TickCount();
    while (!stopping_ && platform::TickCount() - start < ms) platform::SleepMs(5);
}

std::optional<Fault> ServedUnit::takeFault(std::uint8_t opcode) {
    std::lock_guard lock(mutex);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (it->opcode >= 0 && it->opcode != opcode) continue;
        Fault fault = *it;
        if (it->remaining > 0 && --it->remaining == 0) faults.erase(it);
        return fault;
    }
    return std::nullopt;
}

// A data phase the unit refuses still travels in full, so that the client's framing stays whole:
// data to the unit is received and dropped, data from the unit is sent as zeros.
bool ServedUnit::carryRefusedDataPhase(Exchange& exchange, std::vector<std::uint8_t>& message) {
    std::fill(message.begin(), message.end(), 0);
    for (std::uint64_t left = exchange.command.dataLength; left > 0;) {
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, kMaxMessage));
        if (exchange.command.dataFromUnit()) {
            if (!exchange.socket.send(message.data(), chunk)) return false;
        } else {
            bool truncated = false;
            long part = exchange.socket.receive(message.data(), message.size(), &truncated);
            if (part <= 0 || truncated || static_cast<std::size_t>(part) > chunk) return false;
        }
        left -= chunk;
    }
    return true;
}

bool ServedUnit::receiveDataOut(Exchange& exchange, std::vector<std::uint8_t>& message) {
    if (exchange.command.dataFromUnit()) return true;
    std::vector<std::uint8_t>& dataOut = exchange.record.dataOut;
    while (dataOut.size() < exchange.command.dataLength) {
        std::size_t remaining = exchange.command.dataLength - dataOut.size();
        bool truncated = false;
        long part = exchange.socket.receive(message.data(), message.size(), &truncated);
        if (part <= 0 || truncated || static_cast<std::size_t>(part) > remaining) return false;
        dataOut.insert(dataOut.end(), message.begin(), message.begin() + part);
        if (exchange.dropsAt(Fault::Phase::Data)) return false;
    }
    return true;
}

bool ServedUnit::sendDataIn(Exchange& exchange) {
    const std::vector<std::uint8_t>& dataIn = exchange.dataIn;
    for (std::size_t sent = 0; sent < dataIn.size();) {
        std::size_t chunk = std::min(dataIn.size() - sent, kMaxMessage);
        if (exchange.dropsAt(Fault::Phase::Data) && sent + chunk >= dataIn.size() / 2) return false;
        if (!exchange.socket.send(dataIn.data() + sent, chunk)) return false;
        sent += chunk;
    }
    return true;
}

}  // namespace brvx::sim
