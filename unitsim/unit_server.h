// Serves simulated units on the device files of a namespace, one listener per unit and one
// thread per connection, with plug/unplug, a wire log, fault injection and a control channel.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol.h"
#include "sim_clock.h"

namespace brvx::platform {
class SeqpacketSocket;
}

namespace brvx::sim {

// One exchange as the unit saw it.
struct WireRecord {
    unsigned connection = 0;
    Block command{};
    std::vector<std::uint8_t> dataOut;
    std::uint32_t dataInLength = 0;
    Block status{};
    std::uint8_t opcode() const { return command[14]; }
};

// A misbehaviour to inject into the exchanges of one unit.
struct Fault {
    enum class Kind { Status, Stall, Drop };
    enum class Phase { Command, Data, Status };
    Kind kind = Kind::Status;
    int opcode = -1;               // -1: any command
    std::uint8_t status = 0;       // Status: answer with this code instead
    std::uint32_t stallMs = 0;     // Stall: hold the reply this long
    Phase phase = Phase::Command;  // Drop: close the connection at this point
    int remaining = 0;             // how many exchanges it applies to; 0 = until cleared
};

std::optional<Fault> parseFault(const std::vector<std::string>& words, std::string& error);

class UnitServer {
  public:
    using Logger = std::function<void(const std::string&)>;
    static constexpr const char* kControlName = "brevonix-unitsim.control";
    // The wire log keeps at most this many exchanges, and at most wireLogLimit() bytes of them.
    static constexpr std::size_t kWireLogLimit = 4096;
    static constexpr std::size_t kDefaultWireLogBytes = 16 << 20;
    // Control clients served at once; each must send its request within kControlDeadlineMs.
    static constexpr std::size_t kMaxControlClients = 16;
    static constexpr int kControlDeadlineMs = 1000;

    UnitServer(std::string namespaceDir, const SimClock& clock, Logger logger = {});
    ~UnitServer();
    UnitServer(const UnitServer&) = delete;
    UnitServer& operator=(const UnitServer&) = delete;

    bool plug(unsigned device);
    bool unplug(unsigned device);
    bool isPlugged(unsigned device);
    bool driveInput(unsigned device, unsigned port, std::uint8_t value);
    std::string show(std::optional<unsigned> device);
    bool addFault(unsigned device, const Fault& fault);
    bool clearFaults(unsigned device);

    // Bytes the wire log of each unit may keep (records and their data); 0 keeps none.
    void setWireLogLimit(std::size_t bytes);
    std::vector<WireRecord> wireLog(unsigned device);
    void clearWireLog(unsigned device);
    // Exchanges whose blocks reached the unit while another connection's exchange was open.
    long interleavings(unsigned device);
    long exchanges(unsigned device);

    // Serves the control channel (the command line's plug, unplug, input, show and fault).
    bool startControl();
    // Carries out one control request line; the reply starts with "ok" or "error:".
    std::string control(const std::string& request);

    const std::string& namespaceDir() const { return namespace_; }

    struct Unit;

  private:
    Unit* unitOf(unsigned device);
    void answerControlClient(platform::SeqpacketSocket& client);
    void log(const std::string& line);

    std::string namespace_;
    const SimClock& clock_;
    Logger logger_;
    std::mutex mutex_;
    std::size_t wireLogBytes_ = kDefaultWireLogBytes;
    std::map<unsigned, std::unique_ptr<Unit>> units_;
    struct Control;
    std::unique_ptr<Control> control_;
};

}  // namespace brvx::sim
