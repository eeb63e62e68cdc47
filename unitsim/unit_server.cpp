#include "unit_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <list>
#include <sstream>

#include "brevonix/platform/clock.h"
#include "brevonix/platform/seqpacket.h"
#include "brevonix/platform/thread.h"
#include "protocol.h"
#include "unit_model.h"

namespace brvx::sim {

using platform::SeqpacketSocket;

namespace {

constexpr std::size_t kMessageLimit = 65536;
// A data phase for a command that takes none is still carried, up to one message; anything
// longer is carried in full and refused with a status.
constexpr std::uint32_t kStrayDataLimit = kMessageLimit;

std::string devicePathIn(const std::string& dir, unsigned device) {
    return dir + "/BrevonixDevice" + std::to_string(device);
}

std::optional<unsigned long> parseNumber(const std::string& text, unsigned long limit) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || text[0] == '-' || value > limit) return std::nullopt;
    return value;
}

std::optional<unsigned> parsePort(const std::string& text) {
    if (text.size() == 2 && (text[0] == 'P' || text[0] == 'p')) {
        char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])));
        if (letter >= 'A' && letter <= 'F') return static_cast<unsigned>(letter - 'A');
        return std::nullopt;
    }
    auto number = parseNumber(text, kPortCount - 1);
    if (!number) return std::nullopt;
    return static_cast<unsigned>(*number);
}

}  // namespace

struct Connection {
    unsigned id = 0;
    std::unique_ptr<SeqpacketSocket> socket;
    std::unique_ptr<platform::Thread> thread;
    std::atomic<bool> done{false};
};

struct UnitServer::Unit {
    Unit(unsigned device, const SimClock& clock) : number(device), model(device, clock) {}
    unsigned number;
    std::mutex mutex;  // model, faults, wire log
    UnitModel model;
    std::vector<Fault> faults;
    std::deque<WireRecord> wire;
    std::size_t wireBytes = 0;
    std::size_t wireLogBytes = 0;  // 0: no wire log
    std::atomic<int> exchangesInProgress{0};
    std::atomic<long> interleavings{0};
    std::atomic<long> exchanges{0};
    std::atomic<bool> stopping{false};
    std::unique_ptr<SeqpacketSocket> listener;
    std::unique_ptr<platform::Thread> acceptor;
    std::mutex connectionsMutex;
    std::list<std::unique_ptr<Connection>> connections;
    unsigned nextConnection = 1;
    std::function<void(const std::string&)> log;

    std::optional<Fault> takeFault(std::uint8_t opcode) {
        std::lock_guard lock(mutex);
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (it->opcode >= 0 && it->opcode != opcode) continue;
            Fault fault = *it;
            if (it->remaining > 0 && --it->remaining == 0) faults.erase(it);
            return fault;
        }
        return std::nullopt;
    }

    void acceptLoop();
    void reapFinished();
    void serve(Connection& connection);
    bool serveOne(Connection& connection, std::vector<std::uint8_t>& message);
    bool receiveDataOut(SeqpacketSocket& socket, const UnitCommand& command,
                        std::vector<std::uint8_t>& dataOut, std::vector<std::uint8_t>& message,
                        bool dropMidway);
    bool sendDataIn(SeqpacketSocket& socket, const std::vector<std::uint8_t>& dataIn,
                    bool dropMidway);
    bool carryRefusedDataPhase(SeqpacketSocket& socket, const UnitCommand& command,
                               std::vector<std::uint8_t>& message);
    void remember(WireRecord record);
    void stop();

    // Counts exchanges that overlap in time on this unit.
    class ExchangeInProgress {
      public:
        explicit ExchangeInProgress(Unit& unit) : unit_(unit) {
            if (unit_.exchangesInProgress.fetch_add(1) != 0) ++unit_.interleavings;
        }
        ~ExchangeInProgress() { end(); }
        void end() {
            if (open_) unit_.exchangesInProgress.fetch_sub(1);
            open_ = false;
        }

      private:
        Unit& unit_;
        bool open_ = true;
    };
};

void UnitServer::Unit::reapFinished() {
    std::lock_guard lock(connectionsMutex);
    connections.remove_if([](const std::unique_ptr<Connection>& c) {
        if (!c->done) return false;
        c->thread->join();
        return true;
    });
}

void UnitServer::Unit::acceptLoop() {
    while (!stopping) {
        auto socket = listener->accept(50);
        reapFinished();
        if (!socket || stopping) continue;
        auto connection = std::make_unique<Connection>();
        Connection* raw = connection.get();
        raw->socket = std::move(socket);
        std::lock_guard lock(connectionsMutex);
        raw->id = nextConnection++;
        raw->thread = platform::Thread::start([this, raw] { serve(*raw); });
        if (!raw->thread) continue;  // out of threads: the connection is dropped
        connections.push_back(std::move(connection));
        log("unit " + std::to_string(number) + ": connection " + std::to_string(raw->id) +
            " opened");
    }
}

void UnitServer::Unit::serve(Connection& connection) {
    std::vector<std::uint8_t> message(kMessageLimit);
    while (!stopping && serveOne(connection, message)) {
    }
    connection.socket->shutdown();
    log("unit " + std::to_string(number) + ": connection " + std::to_string(connection.id) +
        " closed");
    connection.done = true;
}

// A data phase the unit refuses still travels in full, so that the client's framing stays whole:
// data to the unit is received and dropped, data from the unit is sent as zeros.
bool UnitServer::Unit::carryRefusedDataPhase(SeqpacketSocket& socket, const UnitCommand& command,
                                             std::vector<std::uint8_t>& message) {
    bool fromUnit = (command.flags & 0x80) != 0;
    std::fill(message.begin(), message.end(), 0);
    for (std::uint64_t left = command.dataLength; left > 0;) {
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, kMessageLimit));
        if (fromUnit) {
            if (!socket.send(message.data(), chunk)) return false;
        } else {
            bool truncated = false;
            long part = socket.receive(message.data(), message.size(), &truncated);
            if (part <= 0 || truncated || static_cast<std::size_t>(part) > chunk) return false;
        }
        left -= chunk;
    }
    return true;
}

void UnitServer::Unit::remember(WireRecord record) {
    std::lock_guard lock(mutex);
    if (wireLogBytes == 0) return;
    std::size_t cost = sizeof(WireRecord) + record.dataOut.size();
    if (cost > wireLogBytes) {  // one record larger than the whole log keeps its head only
        record.dataOut.resize(wireLogBytes > sizeof(WireRecord) ? wireLogBytes - sizeof(WireRecord)
                                                                : 0);
        cost = sizeof(WireRecord) + record.dataOut.size();
    }
    wire.push_back(std::move(record));
    wireBytes += cost;
    while (wireBytes > wireLogBytes || wire.size() > kWireLogLimit) {
        wireBytes -= sizeof(WireRecord) + wire.front().dataOut.size();
        wire.pop_front();
    }
}

// One exchange. False ends the connection: the client went, broke the protocol or a fault says so.
bool UnitServer::Unit::serveOne(Connection& connection, std::vector<std::uint8_t>& message) {
    SeqpacketSocket& socket = *connection.socket;
    bool truncated = false;
    long got = socket.receive(message.data(), message.size(), &truncated);
    if (got <= 0) return false;
    auto parsed =
        truncated ? std::nullopt : parseCommandBlock(message.data(), static_cast<std::size_t>(got));
    if (!parsed) {
        log("unit " + std::to_string(number) + ": connection " + std::to_string(connection.id) +
            ": not a command block, closing");
        return false;
    }
    UnitCommand command = *parsed;
    WireRecord record;
    record.connection = connection.id;
    std::copy_n(message.begin(), 24, record.command.begin());
    ExchangeInProgress inProgress(*this);
    ++exchanges;

    std::optional<Fault> fault = takeFault(command.opcode);
    auto dropsAt = [&](Fault::Phase phase) {
        return fault && fault->kind == Fault::Kind::Drop && fault->phase == phase;
    };
    if (dropsAt(Fault::Phase::Command)) return false;

    UnitAnswer answer;
    std::vector<std::uint8_t> dataIn;
    std::uint32_t limit = std::max(UnitModel::dataLimit(command.opcode), kStrayDataLimit);
    if (command.dataLength > limit) {
        log("unit " + std::to_string(number) + ": data phase of " +
            std::to_string(command.dataLength) + " bytes refused");
        if (!carryRefusedDataPhase(socket, command, message)) return false;
        answer.status =
            UnitModel::dataLimit(command.opcode) > 0 ? kStatusOutOfRange : kStatusBadLength;
    } else {
        if (!receiveDataOut(socket, command, record.dataOut, message, dropsAt(Fault::Phase::Data)))
            return false;
        dataIn.resize((command.flags & 0x80) ? command.dataLength : 0);
        std::lock_guard lock(mutex);
        answer = model.execute(command, record.dataOut, dataIn);
    }
    if (fault && fault->kind == Fault::Kind::Stall) {
        for (std::uint32_t waited = 0; waited < fault->stallMs && !stopping; waited += 5)
            platform::sleepMs(5);
    }
    if (fault && fault->kind == Fault::Kind::Status) answer.status = fault->status;
    if (!sendDataIn(socket, dataIn, dropsAt(Fault::Phase::Data))) return false;
    if (dropsAt(Fault::Phase::Status)) return false;
    record.dataInLength = static_cast<std::uint32_t>(dataIn.size());
    record.status = encodeStatus(record.command, answer);
    Block status = record.status;
    remember(std::move(record));
    inProgress.end();  // a client may start its next exchange as soon as this reply is out
    return socket.send(status.data(), status.size());
}

bool UnitServer::Unit::receiveDataOut(SeqpacketSocket& socket, const UnitCommand& command,
                                      std::vector<std::uint8_t>& dataOut,
                                      std::vector<std::uint8_t>& message, bool dropMidway) {
    if (command.flags & 0x80) return true;
    while (dataOut.size() < command.dataLength) {
        std::size_t remaining = command.dataLength - dataOut.size();
        bool truncated = false;
        long part = socket.receive(message.data(), message.size(), &truncated);
        if (part <= 0 || truncated || static_cast<std::size_t>(part) > remaining) return false;
        dataOut.insert(dataOut.end(), message.begin(), message.begin() + part);
        if (dropMidway) return false;
    }
    return true;
}

bool UnitServer::Unit::sendDataIn(SeqpacketSocket& socket, const std::vector<std::uint8_t>& dataIn,
                                  bool dropMidway) {
    for (std::size_t sent = 0; sent < dataIn.size();) {
        std::size_t chunk = std::min(dataIn.size() - sent, kMessageLimit);
        if (dropMidway && sent + chunk >= dataIn.size() / 2) return false;
        if (!socket.send(dataIn.data() + sent, chunk)) return false;
        sent += chunk;
    }
    return true;
}

void UnitServer::Unit::stop() {
    stopping = true;
    if (acceptor) acceptor->join();
    acceptor.reset();
    std::list<std::unique_ptr<Connection>> closing;
    {
        std::lock_guard lock(connectionsMutex);
        for (auto& connection : connections) connection->socket->shutdown();
        closing.swap(connections);
    }
    for (auto& connection : closing) connection->thread->join();
    listener.reset();
}

UnitServer::UnitServer(std::string namespaceDir, const SimClock& clock, Logger logger)
    : namespace_(std::move(namespaceDir)), clock_(clock), logger_(std::move(logger)) {}

void UnitServer::log(const std::string& line) {
    if (logger_) logger_(line);
}

UnitServer::Unit* UnitServer::unitOf(unsigned device) {
    auto it = units_.find(device);
    return it == units_.end() ? nullptr : it->second.get();
}

bool UnitServer::plug(unsigned device) {
    if (device > 15) return false;
    std::lock_guard lock(mutex_);
    if (unitOf(device)) return false;
    auto unit = std::make_unique<Unit>(device, clock_);
    unit->log = [this](const std::string& line) { log(line); };
    unit->wireLogBytes = wireLogBytes_;
    unit->listener = SeqpacketSocket::listen(devicePathIn(namespace_, device));
    if (!unit->listener) return false;
    Unit* raw = unit.get();
    unit->acceptor = platform::Thread::start([raw] { raw->acceptLoop(); });
    if (!unit->acceptor) return false;
    units_[device] = std::move(unit);
    log("unit " + std::to_string(device) + ": plugged");
    return true;
}

bool UnitServer::unplug(unsigned device) {
    std::unique_ptr<Unit> unit;
    {
        std::lock_guard lock(mutex_);
        auto it = units_.find(device);
        if (it == units_.end()) return false;
        unit = std::move(it->second);
        units_.erase(it);
    }
    // Connections first, so transfers on open handles fail; then the file, so watchers see it go.
    unit->stop();
    std::error_code ignored;
    std::filesystem::remove(devicePathIn(namespace_, device), ignored);
    log("unit " + std::to_string(device) + ": unplugged");
    return true;
}

bool UnitServer::isPlugged(unsigned device) {
    std::lock_guard lock(mutex_);
    return unitOf(device) != nullptr;
}

bool UnitServer::driveInput(unsigned device, unsigned port, std::uint8_t value) {
    std::lock_guard lock(mutex_);
    Unit* unit = unitOf(device);
    if (!unit || port >= kPortCount) return false;
    std::lock_guard unitLock(unit->mutex);
    unit->model.driveInput(port, value);
    return true;
}

std::string UnitServer::show(std::optional<unsigned> device) {
    std::lock_guard lock(mutex_);
    std::string text;
    for (auto& [number, unit] : units_) {
        if (device && *device != number) continue;
        std::size_t clients;
        {
            std::lock_guard connections(unit->connectionsMutex);
            clients = static_cast<std::size_t>(
                std::count_if(unit->connections.begin(), unit->connections.end(),
                              [](const auto& c) { return !c->done; }));
        }
        std::lock_guard unitLock(unit->mutex);
        text += "unit " + std::to_string(number) + " (" + std::to_string(clients) +
                " connected client" + (clients == 1 ? "" : "s") + ", " +
                std::to_string(unit->exchanges.load()) + " exchanges, " +
                std::to_string(unit->faults.size()) + " faults)\n";
        text += unit->model.describe();
    }
    if (text.empty()) text = device ? "no unit " + std::to_string(*device) + "\n" : "no units\n";
    return text;
}

bool UnitServer::addFault(unsigned device, const Fault& fault) {
    std::lock_guard lock(mutex_);
    Unit* unit = unitOf(device);
    if (!unit) return false;
    std::lock_guard unitLock(unit->mutex);
    unit->faults.push_back(fault);
    return true;
}

bool UnitServer::clearFaults(unsigned device) {
    std::lock_guard lock(mutex_);
    Unit* unit = unitOf(device);
    if (!unit) return false;
    std::lock_guard unitLock(unit->mutex);
    unit->faults.clear();
    return true;
}

std::vector<WireRecord> UnitServer::wireLog(unsigned device) {
    std::lock_guard lock(mutex_);
    Unit* unit = unitOf(device);
    if (!unit) return {};
    std::lock_guard unitLock(unit->mutex);
    return {unit->wire.begin(), unit->wire.end()};
}

void UnitServer::setWireLogLimit(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    wireLogBytes_ = bytes;
    for (auto& [number, unit] : units_) {
        std::lock_guard unitLock(unit->mutex);
        unit->wireLogBytes = bytes;
        if (bytes == 0) {
            unit->wire.clear();
            unit->wireBytes = 0;
        }
    }
}

void UnitServer::clearWireLog(unsigned device) {
    std::lock_guard lock(mutex_);
    if (Unit* unit = unitOf(device)) {
        std::lock_guard unitLock(unit->mutex);
        unit->wire.clear();
        unit->wireBytes = 0;
    }
}

long UnitServer::interleavings(unsigned device) {
    std::lock_guard lock(mutex_);
    Unit* unit = unitOf(device);
    return unit ? unit->interleavings.load() : 0;
}

long UnitServer::exchanges(unsigned device) {
    std::lock_guard lock(mutex_);
    Unit* unit = unitOf(device);
    return unit ? unit->exchanges.load() : 0;
}

std::optional<Fault> parseFault(const std::vector<std::string>& words, std::string& error) {
    // status OPCODE CODE [COUNT] | stall OPCODE MS [COUNT] | drop OPCODE command|data|status
    // [COUNT]
    if (words.size() < 3 || words.size() > 4) {
        error = "fault takes: status OPCODE CODE | stall OPCODE MS | drop OPCODE PHASE, then COUNT";
        return std::nullopt;
    }
    Fault fault;
    if (words[1] != "any") {
        auto opcode = parseNumber(words[1], 255);
        if (!opcode) {
            error = "opcode must be 0 to 255 (0x.. allowed) or 'any'";
            return std::nullopt;
        }
        fault.opcode = static_cast<int>(*opcode);
    }
    if (words[0] == "status") {
        auto code = parseNumber(words[2], 255);
        if (!code) {
            error = "status code must be 0 to 255";
            return std::nullopt;
        }
        fault.kind = Fault::Kind::Status;
        fault.status = static_cast<std::uint8_t>(*code);
    } else if (words[0] == "stall") {
        auto ms = parseNumber(words[2], 3'600'000);
        if (!ms) {
            error = "stall time must be 0 to 3600000 ms";
            return std::nullopt;
        }
        fault.kind = Fault::Kind::Stall;
        fault.stallMs = static_cast<std::uint32_t>(*ms);
    } else if (words[0] == "drop") {
        fault.kind = Fault::Kind::Drop;
        if (words[2] == "command")
            fault.phase = Fault::Phase::Command;
        else if (words[2] == "data")
            fault.phase = Fault::Phase::Data;
        else if (words[2] == "status")
            fault.phase = Fault::Phase::Status;
        else {
            error = "drop phase must be command, data or status";
            return std::nullopt;
        }
    } else {
        error = "unknown fault '" + words[0] + "' (status, stall, drop or clear)";
        return std::nullopt;
    }
    if (words.size() == 4) {
        auto count = parseNumber(words[3], 1'000'000);
        if (!count) {
            error = "count must be 0 to 1000000";
            return std::nullopt;
        }
        fault.remaining = static_cast<int>(*count);
    }
    return fault;
}

namespace {

// How many words each request takes, the verb included: {least, most}.
std::optional<std::pair<std::size_t, std::size_t>> wordsTaken(const std::string& verb) {
    if (verb == "plug" || verb == "unplug" || verb == "stats" || verb == "wire") return {{2, 2}};
    if (verb == "input") return {{4, 4}};
    if (verb == "show") return {{1, 2}};
    if (verb == "fault") return {{3, 6}};
    return std::nullopt;
}

std::string describeWireLog(const std::vector<WireRecord>& records) {
    std::string text;
    char line[96];
    for (const WireRecord& record : records) {
        std::snprintf(line, sizeof line,
                      "connection %u opcode 0x%02X out %zu in %u status 0x%02X\n",
                      record.connection, record.opcode(), record.dataOut.size(),
                      record.dataInLength, record.status[12]);
        text += line;
    }
    return text;
}

bool isPrintableRequest(const std::string& request) {
    return std::all_of(request.begin(), request.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte == '\n' || byte == '\t' || (byte >= 0x20 && byte < 0x7F);
    });
}

}  // namespace

std::string UnitServer::control(const std::string& request) {
    if (!isPrintableRequest(request)) return "error: a request is one line of printable text\n";
    std::istringstream in(request);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    if (words.empty()) return "error: empty request\n";
    const std::string& verb = words[0];
    auto taken = wordsTaken(verb);
    if (!taken) return "error: unknown request '" + verb + "'\n";
    if (words.size() < taken->first || words.size() > taken->second)
        return "error: '" + verb + "' takes " + std::to_string(taken->first - 1) +
               (taken->first == taken->second ? "" : " to " + std::to_string(taken->second - 1)) +
               " argument(s)\n";
    auto device = words.size() > 1 ? parseNumber(words[1], 15) : std::nullopt;
    auto needDevice = [&]() -> std::optional<std::string> {
        if (!device) return "error: device number must be 0 to 15\n";
        return std::nullopt;
    };
    if (verb == "plug" || verb == "unplug") {
        if (auto problem = needDevice()) return *problem;
        bool done = verb == "plug" ? plug(static_cast<unsigned>(*device))
                                   : unplug(static_cast<unsigned>(*device));
        if (done) return "ok\n";
        return "error: unit " + words[1] +
               (verb == "plug" ? " is already plugged or cannot be served\n" : " is not plugged\n");
    }
    if (verb == "input") {
        if (auto problem = needDevice()) return *problem;
        auto port = parsePort(words[2]);
        auto value = parseNumber(words[3], 255);
        if (!port) return "error: port must be 0 to 5 or PA to PF\n";
        if (!value) return "error: value must be 0 to 255 (0x.. allowed)\n";
        if (!driveInput(static_cast<unsigned>(*device), *port, static_cast<std::uint8_t>(*value)))
            return "error: unit " + words[1] + " is not plugged\n";
        return "ok\n";
    }
    if (verb == "show") {
        if (words.size() == 2 && !device) return "error: device number must be 0 to 15\n";
        std::optional<unsigned> which;
        if (device) which = static_cast<unsigned>(*device);
        return "ok\n" + show(which);
    }
    if (verb == "stats") {
        if (auto problem = needDevice()) return *problem;
        auto number = static_cast<unsigned>(*device);
        if (!isPlugged(number)) return "error: unit " + words[1] + " is not plugged\n";
        return "ok\nexchanges " + std::to_string(exchanges(number)) + " interleavings " +
               std::to_string(interleavings(number)) + "\n";
    }
    if (verb == "wire") {
        if (auto problem = needDevice()) return *problem;
        auto number = static_cast<unsigned>(*device);
        if (!isPlugged(number)) return "error: unit " + words[1] + " is not plugged\n";
        return "ok\n" + describeWireLog(wireLog(number));
    }
    if (verb == "fault") {
        if (auto problem = needDevice()) return *problem;
        std::vector<std::string> rest(words.begin() + 2, words.end());
        if (rest.size() == 1 && rest[0] == "clear")
            return clearFaults(static_cast<unsigned>(*device)) ? "ok\n"
                                                               : "error: unit is not plugged\n";
        std::string error;
        auto fault = parseFault(rest, error);
        if (!fault) return "error: " + error + "\n";
        return addFault(static_cast<unsigned>(*device), *fault) ? "ok\n"
                                                                : "error: unit is not plugged\n";
    }
    return "error: unknown request '" + verb + "'\n";
}

struct UnitServer::Control {
    std::unique_ptr<SeqpacketSocket> listener;
    std::unique_ptr<platform::Thread> thread;
    std::atomic<bool> stopping{false};
    std::list<std::unique_ptr<Connection>> clients;

    void reapFinished() {
        clients.remove_if([](const std::unique_ptr<Connection>& c) {
            if (!c->done) return false;
            c->thread->join();
            return true;
        });
    }
};

// One control client: one request within the deadline, one reply.
void UnitServer::answerControlClient(SeqpacketSocket& client) {
    std::vector<char> request(4096);
    if (!client.waitReadable(kControlDeadlineMs)) return;
    bool truncated = false;
    long got = client.receive(request.data(), request.size(), &truncated);
    if (got <= 0) return;
    std::string reply = truncated
                            ? "error: request too long\n"
                            : control(std::string(request.data(), static_cast<std::size_t>(got)));
    client.send(reply.data(), reply.size());
}

bool UnitServer::startControl() {
    auto control = std::make_unique<Control>();
    control->listener = SeqpacketSocket::listen(namespace_ + "/" + kControlName);
    if (!control->listener) return false;
    Control* raw = control.get();
    // Each client is served by a thread of its own, so an idle client costs the others nothing.
    control->thread = platform::Thread::start([this, raw] {
        while (!raw->stopping) {
            auto socket = raw->listener->accept(50);
            raw->reapFinished();
            if (!socket) continue;
            if (raw->clients.size() >= kMaxControlClients) continue;  // refused: closed at once
            auto client = std::make_unique<Connection>();
            Connection* served = client.get();
            served->socket = std::move(socket);
            served->thread = platform::Thread::start([this, served] {
                answerControlClient(*served->socket);
                served->done = true;
            });
            if (served->thread) raw->clients.push_back(std::move(client));
        }
        for (auto& client : raw->clients) client->socket->shutdown();
        for (auto& client : raw->clients) client->thread->join();
    });
    if (!control->thread) return false;
    control_ = std::move(control);
    return true;
}

UnitServer::~UnitServer() {
    if (control_) {
        control_->stopping = true;
        control_->thread->join();
        std::error_code ignored;
        std::filesystem::remove(namespace_ + "/" + kControlName, ignored);
    }
    std::vector<unsigned> devices;
    {
        std::lock_guard lock(mutex_);
        for (auto& entry : units_) devices.push_back(entry.first);
    }
    for (unsigned device : devices) unplug(device);
}

}  // namespace brvx::sim
