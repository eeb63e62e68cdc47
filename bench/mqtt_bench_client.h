// The MQTT bridge benchmark's clients and measures: a subscriber that times what arrives, the
// bridge's CPU time by thread, and the bridge started and its inputs set up.
#pragma once

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"

namespace brvx::bench::mqtt {

inline constexpr const char* kPrefix = "bench/station";

inline std::uint64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1000000000u + std::uint64_t(now.tv_nsec);
}

inline bool Listening(int port) {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    return up;
}

// CPU seconds (user + system) a process or thread has used, from its stat file.
inline double CpuSeconds(const std::string& statPath) {
    std::ifstream stat(statPath);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.rfind(')') == std::string::npos) return 0;
    auto fields = text.substr(text.rfind(')') + 2);
    unsigned long utime = 0, stime = 0;
    std::sscanf(fields.c_str(), "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                &stime);
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The bridge's CPU seconds: its main thread, its two network threads (the events and the
// commands connections), and the rest (the library's event threads).
struct BridgeCpu {
    double main = 0, network = 0, library = 0;
};

inline BridgeCpu CpuOf(pid_t bridge) {
    BridgeCpu cpu;
    std::string tasks = "/proc/" + std::to_string(bridge) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream commFile(task.path() / "comm");
        std::string comm;
        std::getline(commFile, comm);
        double seconds = CpuSeconds(task.path() / "stat");
        if (task.path().filename() == std::to_string(bridge))
            cpu.main += seconds;
        else if (comm == "mqtt-events" || comm == "mqtt-commands")
            cpu.network += seconds;
        else
            cpu.library += seconds;
    }
    return cpu;
}

inline long Field(const std::string& json, const char* key) {
    auto at = json.find(std::string("\"") + key + "\":");
    if (at == std::string::npos) return -1;
    return std::strtol(json.c_str() + at + std::strlen(key) + 3, nullptr, 10);
}

// One client that subscribes to the bridge's events and results and to a bare topic, and records
// when each message arrived.
class Subscriber {
  public:
    struct Event {
        long unit, value, seq, lost;
        std::uint64_t postedNs, receivedNs;
    };

    explicit Subscriber(int port) {
        client_ = mosquitto_new(nullptr, true, this);
        mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_message_v5_callback_set(
            client_,
            [](mosquitto*, void* self, const mosquitto_message* message,
               const mosquitto_property*) { static_cast<Subscriber*>(self)->received(message); });
        if (mosquitto_connect(client_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "brevonix-mqtt-bench: cannot reach the broker\n");
            std::exit(1);
        }
        std::string events = std::string(kPrefix) + "/unit/+/event";
        // Results apart from events: overlapping filters would deliver an event twice.
        std::string results = std::string(kPrefix) + "/unit/+/+/result";
        std::string portResults = std::string(kPrefix) + "/unit/+/port/+/+/result";
        mosquitto_subscribe(client_, nullptr, events.c_str(), 1);
        mosquitto_subscribe(client_, nullptr, results.c_str(), 1);
        mosquitto_subscribe(client_, nullptr, portResults.c_str(), 1);
        mosquitto_subscribe(client_, nullptr, "bench/bare", 1);
        mosquitto_loop_start(client_);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~Subscriber() {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
    }

    mosquitto* client() { return client_; }

    // Publishes a command and waits for its answer; false when it was refused or did not come.
    // The wait is long: right after the flood row the bridge may still be working through the
    // flood's commands, which the broker queued ahead of this one (seen: no answer within 10 s
    // with other work on both cores).
    bool command(const std::string& topic, const std::string& payload) {
        std::string result = topic.substr(0, topic.size() - 4) + "/result";
        std::unique_lock lock(mutex_);
        results_.erase(result);
        mosquitto_publish(client_, nullptr, topic.c_str(), int(payload.size()), payload.data(), 1,
                          false);
        arrived_.wait_for(lock, std::chrono::seconds(60), [&] { return results_.count(result); });
        bool ok =
            results_.count(result) && results_[result].find("\"ok\":true") != std::string::npos;
        if (!ok)
            std::fprintf(stderr, "brevonix-mqtt-bench: %s %s: %s\n", topic.c_str(), payload.c_str(),
                         results_.count(result) ? results_[result].c_str() : "no result in 60 s");
        return ok;
    }

    std::vector<Event> takeEvents() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

    // Waits until count events (in all) have arrived, or the time is up.
    void waitEvents(std::size_t count, int ms) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::milliseconds(ms),
                          [&] { return events_.size() >= count; });
    }

    // Waits until count events have arrived or none has for quietMs.
    void drain(std::size_t count, int quietMs) {
        std::unique_lock lock(mutex_);
        for (;;) {
            std::size_t seen = events_.size();
            if (seen >= count || !arrived_.wait_for(lock, std::chrono::milliseconds(quietMs),
                                                    [&] { return events_.size() != seen; }))
                return;
        }
    }

    std::uint64_t bareHopNs() {
        std::unique_lock lock(mutex_);
        bareAt_ = 0;
        std::uint64_t start = MonotonicNs();
        mosquitto_publish(client_, nullptr, "bench/bare", 8, &start, 1, false);
        arrived_.wait_for(lock, std::chrono::seconds(1), [&] { return bareAt_ != 0; });
        return bareAt_ ? bareAt_ - start : 0;
    }

  private:
    void received(const mosquitto_message* message) {
        std::uint64_t now = MonotonicNs();
        std::string topic = message->topic;
        std::string payload(static_cast<const char*>(message->payload),
                            std::size_t(message->payloadlen));
        std::lock_guard lock(mutex_);
        if (topic == "bench/bare") {
            bareAt_ = now;
        } else if (topic.ends_with("/event")) {
            auto posted =
                std::strtoull(payload.c_str() + payload.find("\"time_ns\":") + 10, nullptr, 10);
            events_.push_back({Field(payload, "unit"), Field(payload, "value"),
                               Field(payload, "seq"), Field(payload, "lost"), posted, now});
        } else if (topic.ends_with("/result")) {
            results_[topic] = payload;
        }
        arrived_.notify_all();
    }

    mosquitto* client_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Event> events_;
    std::map<std::string, std::string> results_;
    std::uint64_t bareAt_ = 0;
};

inline pid_t StartBridge(const std::string& dir, int port, const std::string& units) {
    pid_t bridge = brvx::bench::Spawn({dir + "/brevonix-mqtt", "-p", std::to_string(port),
                                       "--prefix", kPrefix, "--units", units});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return bridge;
}

// Every port of the unit an input that samples at once and hits on every change.
inline bool SetUpInputs(Subscriber& subscriber, unsigned unit, unsigned ports) {
    std::string base = std::string(kPrefix) + "/unit/" + std::to_string(unit);
    bool good = subscriber.command(base + "/directions/set", std::to_string((1u << ports) - 1)) &&
                subscriber.command(base + "/filter/set", R"({"interval":1,"count":1})");
    for (unsigned port = 0; port < ports; ++port)
        good = good && subscriber.command(base + "/port/P" + char('A' + port) + "/trigger/set",
                                          R"({"mode":"ALT","mask":255})");
    return good;
}

// A client that publishes commands to unit 0's PB at QoS 0, at about perSecond, until stopped.
class Flooder {
  public:
    Flooder(int port, int perSecond) {
        client_ = mosquitto_new(nullptr, true, nullptr);
        mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        if (mosquitto_connect(client_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "brevonix-mqtt-bench: the flooder cannot reach the broker\n");
            std::exit(1);
        }
        mosquitto_loop_start(client_);
        thread_ = std::thread([this, perSecond] { flood(perSecond); });
    }
    ~Flooder() { stop(); }

    // Stops; how many commands were sent.
    std::uint64_t stop() {
        if (thread_.joinable()) {
            stopping_ = true;
            thread_.join();
            mosquitto_disconnect(client_);
            mosquitto_loop_stop(client_, false);
            mosquitto_destroy(client_);
        }
        return sent_;
    }

  private:
    void flood(int perSecond) {
        std::string topic = std::string(kPrefix) + "/unit/0/port/PB/set";
        auto next = std::chrono::steady_clock::now();
        const auto batch = std::chrono::nanoseconds(100'000'000'000LL / perSecond);  // 100 each
        while (!stopping_) {
            for (int i = 0; i < 100; ++i, ++sent_) {
                std::string payload = std::to_string(sent_ & 0xFF);
                mosquitto_publish(client_, nullptr, topic.c_str(), int(payload.size()),
                                  payload.data(), 0, false);
            }
            next += batch;
            std::this_thread::sleep_until(next);
        }
    }

    mosquitto* client_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::uint64_t sent_ = 0;
};

}  // namespace brvx::bench::mqtt
