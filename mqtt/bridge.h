// brevonix-mqtt's bridge: the station's units on one side, an MQTT broker on the other.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace brvx::mqtt {

struct Options {
    // Broker connection, as mosquitto's own clients take it.
    std::string host = "localhost";
    int port = 0;  // 0: 1883, or 8883 with TLS
    std::string clientId;
    int keepalive = 60;
    std::string username;
    std::optional<std::string> password;
    std::string cafile, capath, certfile, keyfile, tlsVersion;
    bool insecure = false;
    int reconnectMinS = 1;
    int reconnectMaxS = 30;

    // What is served and how.
    std::string prefix;       // topic root, "brevonix/<host name>" by default
    std::string replyPrefix;  // where MQTT 5 response topics may lie, "<prefix>/reply" by default
    std::vector<unsigned> units;
    unsigned pollMs = 50;
    int eventQos = 1;
    int stateQos = 1;
    std::size_t queueLimit = 100000;
    std::size_t maxPayload = 256;
    std::size_t commandQueue = 4096;             // commands waiting; more are answered "busy"
    std::optional<std::string> discoveryPrefix;  // Home Assistant discovery when set
};

// Runs until SIGINT or SIGTERM. Returns the process's exit code.
int RunBridge(const Options& options);

}  // namespace brvx::mqtt
