// One plugged unit: its model, its device file's listener and a thread per connection, each
// serving exchanges one after another.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "acceptance_timer.h"
#include "connection.h"
#include "fault.h"
#include "notices.h"
#include "sim_clock.h"
#include "unit_model.h"
#include "wire_log.h"

namespace brvx::sim {

// An open connection of a unit's device file, as the driver sees it.
struct Opener {
    unsigned connection = 0;
    int pid = 0;  // 0 when the kernel did not say
    unsigned uid = 0;
    std::string program;  // empty when the process could not be looked at
    // How long its current exchange has been waiting: from the command block's arrival until the
    // opener has read the status block. Nothing when no exchange is open.
    std::optional<std::uint64_t> waitingMs;
    // How long since its last exchange ended (or since it connected); 0 while one is open.
    std::uint64_t idleMs = 0;
};

struct ServedUnit {
    ServedUnit(unsigned device, const SimClock& clock);

    // Listens on path and starts accepting and the acceptance timer; false when either fails.
    bool start(const std::string& path);
    // Ends every connection (their transfers fail) and stops listening.
    void stop();
    // Drives a port's pins, as the outside world would. Under mutex.
    void driveInput(unsigned port, std::uint8_t value);
    std::size_t connectedClients();
    std::vector<Opener> openers();

    const unsigned number;
    std::mutex mutex;  // model, faults, wire log
    UnitModel model;
    std::vector<Fault> faults;
    WireLog wire;
    NoticeDescriptors notices;
    // Off: the unit takes no notice descriptor and leaves its replies unnumbered and unmarked, as
    // a unit that cannot tell does.
    std::atomic<bool> marksReplies{true};
    std::atomic<int> exchangesInProgress{0};
    std::atomic<long> interleavings{0};
    std::atomic<long> exchanges{0};
    std::function<void(const std::string&)> log;

  private:
    struct Exchange;

    void acceptLoop();
    void runTimer();
    void wakeTimerIfPending();  // under mutex
    void serve(Connection& connection);
    bool serveOne(Connection& connection, std::vector<std::uint8_t>& message);
    std::optional<UnitCommand> receiveCommand(Connection& connection,
                                              std::vector<std::uint8_t>& message);
    bool carryOut(Exchange& exchange, std::vector<std::uint8_t>& message);
    bool reply(Exchange& exchange);
    bool receiveDataOut(Exchange& exchange, std::vector<std::uint8_t>& message);
    bool sendDataIn(Exchange& exchange);
    bool carryRefusedDataPhase(Exchange& exchange, std::vector<std::uint8_t>& message);
    std::optional<Fault> takeFault(std::uint8_t opcode);
    void stall(std::uint32_t ms);
    void logConnection(const Connection& connection, const std::string& what);
    bool admit(std::unique_ptr<Connection> connection);

    std::atomic<bool> stopping_{false};
    std::unique_ptr<platform::SeqpacketSocket> listener_;
    std::unique_ptr<platform::Thread> acceptor_;
    const SimClock& clock_;
    // Wakes the acceptance timer's thread when what it waits for may have changed, and when due.
    AcceptanceTimer acceptance_;
    std::unique_ptr<platform::Thread> timer_;
    std::mutex connectionsMutex_;
    Connections connections_;
    std::atomic<unsigned> nextConnection_{1};
};

}  // namespace brvx::sim
