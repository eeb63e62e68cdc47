// What watch, record and monitor share: the trigger events of a unit read from an event queue,
// handed to a sink, and the unit put back as it was when the command ends however it ends.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "brevonix.h"
#include "brevonix_events.h"
#include "output.h"
#include "values.h"

namespace brvx::cli {

struct WatchOptions {
    std::vector<std::string> portArguments;  // PORT[:MODE[:MASK[:DATA]]] as typed
    std::string filter;                      // empty: the filter is left as it is
    std::string count = "0";
    std::string idleTimeout = "0";
    std::string format;
    bool json = false;
    bool banner = false;
    bool quiet = false;
    std::string vcdPath;
};

std::uint64_t MonotonicNs();

// One trigger hit as the sinks see it.
struct Hit {
    std::uint64_t sequence;
    std::uint64_t timestampNs;  // monotonic
    unsigned port;
    std::uint8_t data;
    std::uint8_t changed;
};

class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void begin(std::uint16_t device, const std::uint8_t (&ports)[kPortCount],
                       std::uint64_t startNs) = 0;
    // The unit is set up and the first event may come: the --banner line.
    virtual void ready(const std::string& what) = 0;
    virtual void hit(const Hit& hit) = 0;
    virtual void lost(std::uint64_t count) = 0;
    virtual void end(long hits) = 0;
    // How often the sink wants tick() called while nothing happens (-1: never).
    virtual int tickMs() const { return -1; }
    // Called after every wake of the watch, events or not.
    virtual void tick() {}
    // A message to standard error follows: whatever the sink keeps there makes way.
    virtual void aside() {}
};

struct QueueDeleter {
    void operator()(brvx_event_queue* queue) const { brvx_event_queue_free(queue); }
};

// What ends a watch from outside: SIGINT, SIGTERM and SIGHUP (a request to stop), SIGPIPE and a
// standard output whose reader has gone. The signals are blocked here, before the library starts
// a thread, so that every thread inherits the mask and they arrive on the descriptor instead.
class StopSources {
  public:
    // With watchOutput, standard output is the watch's product: its reader going ends the watch.
    explicit StopSources(bool watchOutput);
    StopSources(const StopSources&) = delete;
    StopSources& operator=(const StopSources&) = delete;

    enum Wake { kTimeOut, kEvents, kStop, kOutputGone };
    // Waits up to timeoutMs (-1: without limit) for records on queueFd or a reason to stop.
    Wake wait(int queueFd, int timeoutMs);
    // The signals, for output that waits for its reader.
    SignalDescriptor& signals() { return signals_; }

  private:
    SignalDescriptor signals_;
    int outputFd_ = -1;
};

// "ALT mask 0xFF data 0x00"
std::string TriggerText(const BrvxTrgCond& condition);

// Watches a unit until --count, --idle-timeout, a signal, or the unit going; returns the exit
// code. stop is made before the unit is opened; what the sink writes goes through Outputs on its
// signals, so that a signal ends the watch whatever its output does.
int Watch(std::uint16_t device, const WatchOptions& options, EventSink& sink, StopSources& stop);

// The ports (PORT[:MODE[:MASK[:DATA]]]...) and the limits below.
void AddWatchOptions(CLI::App* command, WatchOptions& options);
// --filter, --count, --idle-timeout, --banner.
void AddWatchLimits(CLI::App* command, WatchOptions& options);
// Refuses NON for a watched port: it would never print a hit.
void CheckWatchedMode(unsigned port, std::uint8_t mode);
void AddRecordCommand(CLI::App& app, int& status);

}  // namespace brvx::cli
