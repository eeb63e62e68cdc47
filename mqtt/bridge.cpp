#include "bridge.h"

#include <mqtt_protocol.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "brevonix/tools/service.h"
#include "brevonix/tools/signals.h"
#include "bridge_core.h"
#include "log.h"

namespace brvx::mqtt {

// The descriptors, the client and the event queues; the served units opened where they can be.
// 0, or the exit code.
int Bridge::setUp() {
    // Before any thread starts, so that only the signal descriptor sees them.
    signalFd_ = tools::TerminationSignalDescriptor();
    std::signal(SIGPIPE, SIG_IGN);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signalFd_ < 0 || wakeFd_ < 0) {
        std::fprintf(stderr, "brevonix-mqtt: %s\n", std::strerror(errno));
        return 1;
    }
    mosquitto_lib_init();
    events_.name = "events";
    events_.threadName = "mqtt-events";
    events_.clientId = options_.clientId;
    commands_.name = "commands";
    commands_.threadName = "mqtt-commands";
    if (!options_.clientId.empty()) commands_.clientId = options_.clientId + kCommandsIdSuffix;
    if (!setUpLink(events_, true) || !setUpLink(commands_, false)) return 2;
    deviceQueue_ = brvx_event_queue_new(256);
    for (unsigned number : options_.units) {
        Unit& unit = units_[number];
        unit.number = number;
        unit.served = true;
        unit.queue = brvx_event_queue_new(kQueueCapacity);
        if (!unit.queue || !deviceQueue_) {
            std::fprintf(stderr, "brevonix-mqtt: no event queue: error %u\n",
                         brvx_platform_last_error());
            return 1;
        }
    }
    for (Unit& unit : units_)
        if (unit.served) tryOpen(unit);
    return 0;
}

// The links' states as their network threads last saw them.
void Bridge::takeLinkState() {
    std::uint64_t count;
    (void)!read(wakeFd_, &count, sizeof count);
    bool eventsUp, commandsUp, subscribed;
    int eventsEnded, commandsEnded;
    {
        std::lock_guard lock(mutex_);
        eventsUp = events_.up;
        eventsEnded = std::exchange(events_.disconnectEvents, 0);
        commandsUp = commands_.up;
        commandsEnded = std::exchange(commands_.disconnectEvents, 0);
        subscribed = commands_.subscribed;
    }
    if (eventsEnded && events_.connected) {
        events_.connected = online_ = false;
        Log(Priority::kWarning, "disconnected from the broker");
    }
    if (commandsEnded && commands_.connected) {
        commands_.connected = online_ = false;
        Log(Priority::kWarning, "the commands connection to the broker ended");
    }
    if (eventsUp && !events_.connected) {
        events_.connected = true;
        publishPending();
    }
    if (commandsUp && !commands_.connected) commandsConnected();
    if (events_.connected && commands_.connected && subscribed && !online_) connected();
}

// Waits for the next thing to do and does it, events before commands; false once a termination
// signal came.
bool Bridge::step() {
    // With commands left, new ones do not end the pause (the link's state is looked at anyway).
    short wakeEvents = commandsWaiting_ ? 0 : POLLIN;
    std::vector<pollfd> fds{{signalFd_, POLLIN, 0},
                            {wakeFd_, wakeEvents, 0},
                            {brvx_event_queue_fd(deviceQueue_), POLLIN, 0}};
    std::vector<Unit*> watched;
    for (Unit& unit : units_) {
        if (!unit.served) continue;
        fds.push_back({brvx_event_queue_fd(unit.queue), POLLIN, 0});
        watched.push_back(&unit);
    }
    std::int64_t now = NowMs();
    std::int64_t due = std::min(nextPollMs_, nextStatsMs_);
    for (Unit& unit : units_)
        if (unit.served && !unit.open) due = std::min(due, unit.nextTryMs);
    // Commands left: a pause before the next slice, in which a hit is taken at once. Commands
    // so get a bounded share of the main thread, and the thread still sleeps under a flood.
    int timeout = int(std::max<std::int64_t>(0, due - now));
    if (commandsWaiting_) timeout = std::min(timeout, kCommandPauseMs);
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return false;
    bool running = !(fds[0].revents & POLLIN);
    if (fds[2].revents & POLLIN) readDeviceChanges();
    for (std::size_t i = 0; i < watched.size(); ++i)
        if (fds[3 + i].revents & POLLIN) readEvents(*watched[i]);
    if ((fds[1].revents & POLLIN) || !wakeEvents) takeLinkState();

    now = NowMs();
    bool pollAll = now >= nextPollMs_;
    if (pollAll) nextPollMs_ = now + options_.pollMs;
    for (Unit& unit : units_) {
        if (!unit.served) continue;
        if (unit.open && pollAll) poll(unit, false);
        if (!unit.open && now >= unit.nextTryMs) tryOpen(unit);
    }
    commandsWaiting_ = carryOutCommands();
    if (now >= nextStatsMs_ || dropped_ > droppedReported_) publishStats();
    return running;
}

// Publishes "offline" and, at QoS 1, waits (two seconds at most) until the broker acknowledged it.
// By then the acknowledgements of everything published before it have been read too: a
// connection closed with a reply still unread ends with a reset rather than a clean close, and a
// broker that sees the reset before the disconnection publishes the last will as well, a second
// "offline".
void Bridge::sayOffline() {
    if (!events_.connected) return;
    int mid = 0;
    const std::string topic = options_.prefix + "/status";
    int rc = mosquitto_publish_v5(events_.client, &mid, topic.c_str(), 7, "offline",
                                  options_.stateQos, true, nullptr);
    if (rc != MOSQ_ERR_SUCCESS || options_.stateQos == 0) return;
    for (int waited = 0; waited < 200 && events_.lastAcknowledged != mid; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void Bridge::tearDown() {
    Log(Priority::kInfo, "stopping");
    sayOffline();
    leaving_ = true;
    for (Link* link : {&events_, &commands_})  // after that
        mosquitto_disconnect_v5(link->client, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    // Until the network threads have sent the disconnections (else the broker would see the
    // events connection drop and publish the last will as well), for two seconds at most.
    for (int waited = 0; waited < 200; ++waited) {
        {
            std::lock_guard lock(mutex_);
            if (!events_.up && !commands_.up) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stopping_ = true;
    for (Link* link : {&events_, &commands_}) {
        link->thread.join();
        mosquitto_destroy(link->client);
    }
    for (Unit& unit : units_) {
        if (unit.open) BrvxClose(unit.number);
        brvx_event_queue_free(unit.queue);
    }
    brvx_event_queue_free(deviceQueue_);
    mosquitto_lib_cleanup();
    close(signalFd_);
    close(wakeFd_);
    Log(Priority::kInfo, "stopped");
}

int Bridge::run() {
    if (int failed = setUp()) return failed;
    for (Link* link : {&events_, &commands_})
        link->thread = std::thread([this, link] { network(*link); });
    Log(Priority::kInfo, "serving %zu units under %s/", options_.units.size(),
        options_.prefix.c_str());
    tools::NotifyReady("serving " + std::to_string(options_.units.size()) + " units under " +
                       options_.prefix + "/ to " + options_.host + " port " +
                       std::to_string(options_.port));
    nextPollMs_ = NowMs() + options_.pollMs;
    while (step()) {
    }
    tearDown();
    return 0;
}

int RunBridge(const Options& options) {
    Bridge bridge(options);
    return bridge.run();
}

}  // namespace brvx::mqtt
