// brevonix-mqtt: serves a station's units to an MQTT broker.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "bridge.h"

namespace {

constexpr const char* kPasswordVariable = "BREVONIX_MQTT_PASSWORD";

int Refuse(const std::string& message) {
    std::fprintf(stderr, "brevonix-mqtt: %s\n", message.c_str());
    return 2;
}

bool Readable(const std::string& path) {
    return access(path.c_str(), R_OK) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Serves BREVONIX units to an MQTT broker: events, states and commands",
                 "brevonix-mqtt"};
    app.set_help_flag("--help", "Print this help and exit");
    app.set_version_flag("--version", std::string("brevonix-mqtt ") + BREVONIX_VERSION);
    brvx::mqtt::Options options;
    std::string passwordOption, passwordFile, discovery;
    std::vector<unsigned> units;
    app.add_option("-h,--host", options.host, "Broker host (default localhost)");
    app.add_option("-p,--port", options.port, "Broker port (default 1883, 8883 with TLS)")
        ->check(CLI::Range(1, 65535));
    app.add_option("-i,--id", options.clientId, "Client id (default: one made by the library)");
    app.add_option("-k,--keepalive", options.keepalive, "Keep-alive in seconds (default 60)")
        ->check(CLI::Range(5, 65535));
    app.add_option("-u,--username", options.username, "User name for the broker");
    auto* pw = app.add_option("-P,--pw", passwordOption,
                              "Password (visible to other users: prefer --pw-file or "
                              "$BREVONIX_MQTT_PASSWORD)");
    app.add_option("--pw-file", passwordFile, "Read the password from the first line of FILE")
        ->excludes(pw);
    app.add_option("--cafile", options.cafile, "CA certificates (PEM) that enable TLS");
    app.add_option("--capath", options.capath, "Folder of CA certificates that enable TLS");
    app.add_option("--cert", options.certfile, "Client certificate (PEM) for TLS");
    app.add_option("--key", options.keyfile, "Client key (PEM) for TLS");
    app.add_flag("--insecure", options.insecure,
                 "Do not check the broker's host name against its certificate");
    app.add_option("--tls-version", options.tlsVersion, "tlsv1.3 or tlsv1.2")
        ->check(CLI::IsMember({"tlsv1.3", "tlsv1.2"}));
    app.add_option("--reconnect-min", options.reconnectMinS,
                   "First reconnect delay in seconds (default 1; doubled up to --reconnect-max)")
        ->check(CLI::Range(1, 3600));
    app.add_option("--reconnect-max", options.reconnectMaxS,
                   "Longest reconnect delay in seconds (default 30)")
        ->check(CLI::Range(1, 3600));
    app.add_option("--prefix", options.prefix, "Topic root (default brevonix/HOSTNAME)");
    app.add_option("--units", units, "Units to serve, e.g. 0,1,5 (default 0 to 15)")
        ->delimiter(',')
        ->check(CLI::Range(0, 15));
    app.add_option("--poll-ms", options.pollMs,
                   "Milliseconds between reads of the ports' state (default 50)")
        ->check(CLI::Range(5, 60000));
    app.add_option("--event-qos", options.eventQos, "QoS of trigger events (default 1)")
        ->check(CLI::Range(0, 2));
    app.add_option("--state-qos", options.stateQos, "QoS of retained states (default 1)")
        ->check(CLI::Range(0, 2));
    app.add_option("--queue-limit", options.queueLimit,
                   "Messages kept while the broker is out of reach (default 100000)")
        ->check(CLI::Range(0, 10000000));
    app.add_option("--max-payload", options.maxPayload,
                   "Largest command payload in bytes (default 256)")
        ->check(CLI::Range(16, 65536));
    app.add_option("--discovery", discovery,
                   "Publish Home Assistant discovery under PREFIX (usually homeassistant)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    }

    if (options.host.empty()) return Refuse("--host is empty");
    if (options.prefix.empty()) {
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) != 0 || !host[0]) std::snprintf(host, 6, "local");
        options.prefix = std::string("brevonix/") + host;
    }
    if (options.prefix.find_first_of("+#") != std::string::npos || options.prefix.back() == '/' ||
        options.prefix.front() == '/')
        return Refuse("--prefix takes topic levels without wildcards or a leading or trailing /");
    if (options.reconnectMaxS < options.reconnectMinS)
        return Refuse("--reconnect-max is below --reconnect-min");
    if (units.empty())
        for (unsigned n = 0; n < 16; ++n) units.push_back(n);
    for (unsigned n : units) {
        bool seen = false;
        for (unsigned m : options.units) seen = seen || m == n;
        if (!seen) options.units.push_back(n);
    }
    if (!discovery.empty()) {
        if (discovery.find_first_of("+#") != std::string::npos)
            return Refuse("--discovery takes a topic prefix without wildcards");
        options.discoveryPrefix = discovery;
    }

    // The password: from a file, the environment, or (not recommended) the command line.
    if (!passwordFile.empty()) {
        std::ifstream file(passwordFile);
        std::string line;
        if (!file || !std::getline(file, line))
            return Refuse("cannot read a password from " + passwordFile);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        options.password = line;
    } else if (!passwordOption.empty()) {
        std::fprintf(stderr,
                     "brevonix-mqtt: warning: a password given with -P is visible to other "
                     "users; use --pw-file or $%s\n",
                     kPasswordVariable);
        options.password = passwordOption;
        // What ps shows from now on no longer holds it.
        for (int i = 1; i < argc; ++i)
            if (passwordOption == argv[i]) std::fill(argv[i], argv[i] + passwordOption.size(), 'x');
    } else if (const char* fromEnvironment = std::getenv(kPasswordVariable)) {
        options.password = fromEnvironment;
    }
    if (options.password && options.username.empty()) return Refuse("a password needs --username");

    bool tls = !options.cafile.empty() || !options.capath.empty();
    for (const std::string* file : {&options.cafile, &options.certfile, &options.keyfile})
        if (!file->empty() && !Readable(*file)) return Refuse("cannot read " + *file);
    if (!options.capath.empty() && !Readable(options.capath))
        return Refuse("cannot read " + options.capath);
    if (options.certfile.empty() != options.keyfile.empty())
        return Refuse("--cert and --key go together");
    if (!tls && (!options.certfile.empty() || options.insecure || !options.tlsVersion.empty()))
        return Refuse("--cert, --key, --insecure and --tls-version need --cafile or --capath");
    if (options.port == 0) options.port = tls ? 8883 : 1883;
    return brvx::mqtt::RunBridge(options);
}
