// The bridge's state and its steps, one concern a file: the broker connection and publishing
// (broker.cpp), the units (units.cpp), trigger hits as events (hits.cpp), commands
// (commands.cpp), the retained states, statistics and discovery (states.cpp), and the main loop
// (bridge.cpp), the two connections to the broker (link.cpp). Each connection's network thread
// runs the client library's loop; everything else runs on the main thread.
#pragma once

#include <mosquitto.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "brevonix_events.h"
#include "bridge.h"
#include "payload.h"

namespace brvx::mqtt {

inline constexpr std::uint32_t kQueueCapacity = 65536;  // records per unit's event queue
inline constexpr int kRetryOpenMs = 1000;  // a served unit that is absent is tried again
inline constexpr int kStatsMs = 10000;     // the stats topic at most this often unchanged
// A connection the broker ends sooner than this after accepting it counts as cut short.
inline constexpr std::int64_t kShortLinkMs = 5000;
// The main thread carries out commands for at most this long before it reads events again.
inline constexpr std::int64_t kCommandSliceUs = 2000;
inline constexpr int kCommandPauseMs = 1;  // and then waits this long for events before the next
// The commands connection's client id: the bridge's (-i) with this appended.
inline constexpr const char* kCommandsIdSuffix = "-commands";

// A command as it came from the broker, handed from the network thread to the main thread.
struct Inbound {
    std::string topic;
    std::string payload;
    bool tooLarge = false;
    std::size_t size = 0;
    std::string responseTopic;
    std::string correlation;
    bool hasCorrelation = false;
    int qos = 0;  // the request's; its answer goes at the same QoS, at most 1
};

// {"request":"<the command's topic>",<body>}
std::string AnswerPayload(const Inbound& command, const std::string& body);

// A message kept while the broker is out of reach.
struct Pending {
    std::string topic;
    std::string payload;
    int qos;
};

class Bridge;

// One connection to the broker and the network thread that runs the client library on it.
struct Link {
    Bridge* bridge = nullptr;
    const char* name = "";        // in log lines: "events" or "commands"
    const char* threadName = "";  // the network thread's
    std::string clientId;         // empty: one the client library makes up
    mosquitto* client = nullptr;
    std::atomic<bool> acceptedNow{false};  // a connection was accepted: the delay starts over
    std::thread thread;
    // Shared with the main thread under the bridge's mutex_.
    bool up = false;           // the broker accepted the connection and it has not ended
    int disconnectEvents = 0;  // connections ended since the main thread last looked
    bool subscribed = false;   // the broker acknowledged this connection's subscriptions
    // The message id of the last publish the broker acknowledged (network thread; any thread
    // reads).
    std::atomic<int> lastAcknowledged{0};
    // Main thread only: the link's state as the main thread last took it.
    bool connected = false;
};

struct Unit {
    unsigned number = 0;
    bool served = false;
    brvx_event_queue* queue = nullptr;
    bool open = false;
    bool statusPublished = false;  // "present"/"absent" published at least once
    bool everOpen = false;
    std::int64_t nextTryMs = 0;
    std::uint64_t deviceRecords = 0;  // device-change records seen in this unit's window
    std::uint64_t lostReported = 0;
    std::uint64_t hits = 0;
    std::uint64_t readNs = 0;  // when the last read of the ports began
    bool changed = false;      // a command changed it: read it after the slice of commands
    std::string info;          // the retained info payload
    int directions = -1;
    std::array<int, kPorts> ports{};
};

class Bridge {
  public:
    explicit Bridge(const Options& options) : options_(options) {}
    int run();

  private:
    // Network threads (link.cpp, broker.cpp).
    static void onConnect(mosquitto*, void* self, int rc, int flags, const mosquitto_property*);
    static void onDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*);
    static void onPublished(mosquitto*, void* self, int mid, int rc, const mosquitto_property*);
    static void onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted,
                            const mosquitto_property*);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message,
                          const mosquitto_property* properties);
    void wake();
    void network(Link& link);
    void answerBusy(const Inbound& command);

    // Main thread: the broker (link.cpp, broker.cpp).
    bool setUpLink(Link& link, bool will);
    bool setUpCredentials(mosquitto* client);
    void connected();
    void commandsConnected();
    void publishPending();
    bool publishOn(Link& link, const std::string& topic, const std::string& payload, int qos,
                   bool retain, const mosquitto_property* properties);
    void publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                 const mosquitto_property* properties = nullptr);
    void publishAnswer(const std::string& topic, const std::string& payload, int qos,
                       const mosquitto_property* properties);
    void publishState(const std::string& topic, const std::string& payload) {
        publish(topic, payload, options_.stateQos, true);
    }
    std::string unitTopic(const Unit& unit, const char* rest) const {
        return options_.prefix + "/unit/" + std::to_string(unit.number) + rest;
    }

    // The units (units.cpp) and their hits (hits.cpp).
    void tryOpen(Unit& unit);
    void publishInfo(Unit& unit);
    void closeUnit(Unit& unit, const char* why);
    void publishPresence(Unit& unit);
    bool poll(Unit& unit, bool force);
    bool failed(Unit& unit, std::int32_t result, std::int32_t* code);
    void readDeviceChanges();
    void readEvents(Unit& unit);
    void reportLoss(Unit& unit, std::uint64_t lost);

    // Commands (commands.cpp).
    bool carryOutCommands();
    void handle(const Inbound& command);
    std::string answerTopic(const Inbound& command) const;
    void answer(const Inbound& command, const std::string& body, bool afterStates = false);
    void refuse(const Inbound& command, const char* reason, const std::string& error);

    // States (states.cpp).
    void refresh();
    void publishStats();
    void publishDiscovery(Unit& unit);

    // The main loop (bridge.cpp).
    int setUp();
    bool step();
    void takeLinkState();
    void tearDown();
    void sayOffline();

    const Options& options_;
    // Events, states and presence (with the last will) on one connection; commands and their
    // answers on the other, so that a flood of commands never holds back an event.
    Link events_, commands_;
    int wakeFd_ = -1;
    int signalFd_ = -1;
    std::array<Unit, kDevices> units_{};
    brvx_event_queue* deviceQueue_ = nullptr;
    std::int64_t nextPollMs_ = 0;

    std::atomic<bool> stopping_{false};
    std::atomic<bool> leaving_{false};  // the main thread sent the disconnections

    // Shared with the network thread under mutex_.
    std::mutex mutex_;
    std::deque<Inbound> inbound_;
    std::uint64_t commandsBusy_ = 0;  // answered "busy": the queue was full

    // Main thread only.
    bool online_ = false;  // both links up and the commands subscribed: P/status said "online"
    std::deque<Pending> pending_;
    std::uint64_t published_ = 0;
    std::uint64_t dropped_ = 0;  // messages dropped because the queue was full while disconnected
    std::uint64_t failed_ = 0;   // messages the client library refused to send (not a loss report)
    bool commandsWaiting_ = false;  // the last slice ended with commands left
    std::uint64_t droppedReported_ = 0;
    std::uint64_t commandCount_ = 0;
    std::string lastStats_;
    std::int64_t nextStatsMs_ = 0;
};

}  // namespace brvx::mqtt
