// Serves simulated units on the device files of a namespace, one listener per unit and one
// thread per connection, with plug/unplug, a wire log, fault injection and a control channel.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fault.h"
#include "sim_clock.h"
#include "wire_log.h"

namespace brvx::platform {
class SeqpacketSocket;
}

namespace brvx::sim {

struct ServedUnit;
struct Opener;

class UnitServer {
  public:
    using Logger = std::function<void(const std::string&)>;
    static constexpr std::size_t kDefaultWireLogBytes = 16 << 20;
    // Control clients served at once (one more is told the server is busy); each must send its
    // request within kControlDeadlineMs, long enough for a client on a machine under load.
    static constexpr std::size_t kMaxControlClients = 16;
    static constexpr int kControlDeadlineMs = 5000;

    UnitServer(std::string namespaceDir, const SimClock& clock, Logger logger = {});
    ~UnitServer();
    UnitServer(const UnitServer&) = delete;
    UnitServer& operator=(const UnitServer&) = delete;

    bool plug(unsigned device);
    bool unplug(unsigned device);
    bool isPlugged(unsigned device);
    bool driveInput(unsigned device, unsigned port, std::uint8_t value);
    std::string show(std::optional<unsigned> device);
    // The open connections of one unit, or of every plugged unit, by unit number.
    std::map<unsigned, std::vector<Opener>> openers(std::optional<unsigned> device);
    bool addFault(unsigned device, const Fault& fault);
    bool clearFaults(unsigned device);
    // Whether the unit numbers and marks its replies and notifies (on when plugged).
    bool setReplyMarks(unsigned device, bool on);
    // Whether units plugged from now on start without notices and with unmarked replies.
    void setPlainReplies(bool on);

    // Bytes the wire log of each unit may keep (records and their data); 0 keeps none.
    void setWireLogLimit(std::size_t bytes);
    std::size_t wireLogLimit();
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

  private:
    struct ControlChannel;

    void stopControl();
    ServedUnit* unitOf(unsigned device);
    // Runs action on the unit under its lock; false when the unit is not plugged.
    bool withUnit(unsigned device, const std::function<void(ServedUnit&)>& action);
    void log(const std::string& line);

    std::string namespace_;
    const SimClock& clock_;
    Logger logger_;
    std::mutex mutex_;
    std::size_t wireLogBytes_ = kDefaultWireLogBytes;
    bool plainReplies_ = false;
    std::map<unsigned, std::unique_ptr<ServedUnit>> units_;
    std::unique_ptr<ControlChannel> control_;
};

}  // namespace brvx::sim
