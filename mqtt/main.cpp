// brevonix-mqtt: serves a station's units to an MQTT broker.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "brevonix/tools/command_line.h"
#include "brevonix/tools/service.h"
#include "bridge.h"
#include "payload.h"

namespace {

using brvx::mqtt::Options;

// The help text of -P spells this name out again, so a change here has to be made there too.
constexpr const char* kPasswordVariable = "BREVONIX_MQTT_PASSWORD";

// The command line as given, before the checks that need more than one value.
struct Arguments {
    Options options;
    std::string passwordOption, passwordFile, discovery, logLevel = "info";
    // Still as typed: empty when --units is not given, and perhaps with repeats. SetUpServing
    // turns it into the list in options.
    std::vector<unsigned> units;
};

// Returns the exit status for a bad setting, so that main can print the message and leave in one
// statement.
int Refuse(const std::string& message) {
    std::fprintf(stderr, "brevonix-mqtt: %s\n", message.c_str());
    return 2;
}

bool Readable(const std::string& path) {
    return access(path.c_str(), R_OK) == 0;
}

void AddBrokerOptions(CLI::App& app, Arguments& a) {
    // CLI11 writes into these fields while it parses, so the Arguments object has to outlive the
    // parse. An option that is not given leaves its field as it was.
    Options& o = a.options;
    app.add_option("-h,--host", o.host, "Broker host (default localhost)");
    // The range leaves out 0 because SetUpTls reads a port of 0 as "none given" and picks the
    // default.
    app.add_option("-p,--port", o.port, "Broker port (default 1883, 8883 with TLS)")
        ->check(CLI::Range(1, 65535));
    app.add_option("-i,--id", o.clientId, "Client id (default: one made by the library)");
    app.add_option("-k,--keepalive", o.keepalive, "Keep-alive in seconds (default 60)")
        ->check(CLI::Range(5, 65535));
    app.add_option("-u,--username", o.username, "User name for the broker");
    // The option is kept in a variable so that --pw-file can exclude it; giving both ends in a
    // parse error.
    auto* pw = app.add_option("-P,--pw", a.passwordOption,
                              "Password (visible to other users: prefer --pw-file or "
                              "$BREVONIX_MQTT_PASSWORD)");
    app.add_option("--pw-file", a.passwordFile, "Read the password from the first line of FILE")
        ->excludes(pw);
    app.add_option("--cafile", o.cafile, "CA certificates (PEM) that enable TLS");
    app.add_option("--capath", o.capath, "Folder of CA certificates that enable TLS");
    app.add_option("--cert", o.certfile, "Client certificate (PEM) for TLS");
    app.add_option("--key", o.keyfile, "Client key (PEM) for TLS");
    app.add_flag("--insecure", o.insecure,
                 "Do not check the broker's host name against its certificate");
    app.add_option("--tls-version", o.tlsVersion, "tlsv1.3 or tlsv1.2")
        ->check(CLI::IsMember({"tlsv1.3", "tlsv1.2"}));
    // Each delay is checked here only against its own range; main compares the two once both are
    // known.
    app.add_option("--reconnect-min", o.reconnectMinS,
                   "First reconnect delay in seconds (default 1; doubled up to --reconnect-max)")
        ->check(CLI::Range(1, 3600));
    app.add_option("--reconnect-max", o.reconnectMaxS,
                   "Longest reconnect delay in seconds (default 30)")
        ->check(CLI::Range(1, 3600));
}

void AddServingOptions(CLI::App& app, Arguments& a) {
    Options& o = a.options;
    // Unsigned like the elements of a.units, so that the range check below compares values of the
    // same type.
    const unsigned last = brvx::mqtt::kDevices - 1;
    app.add_option("--prefix", o.prefix, "Topic root (default brevonix/HOSTNAME)");
    app.add_option("--reply-prefix", o.replyPrefix,
                   "Where MQTT 5 response topics may lie (default PREFIX/reply)");
    app.add_option("--units", a.units,
                   "Units to serve, e.g. 0,1,5 (default 0 to " + std::to_string(last) + ")")
        ->delimiter(',')
        ->check(CLI::Range(0u, last));
    app.add_option("--poll-ms", o.pollMs,
                   "Milliseconds between reads of the ports' state (default 50)")
        ->check(CLI::Range(5, 60000));
    app.add_option("--event-qos", o.eventQos, "QoS of trigger events (default 1)")
        ->check(CLI::Range(0, 2));
    app.add_option("--state-qos", o.stateQos, "QoS of retained states (default 1)")
        ->check(CLI::Range(0, 2));
    app.add_option("--queue-limit", o.queueLimit,
                   "Messages kept while the broker is out of reach (default 100000)")
        ->check(CLI::Range(0, 10000000));
    app.add_option("--command-queue", o.commandQueue,
                   "Commands waiting to be carried out; more are answered \"busy\" (default 4096)")
        ->check(CLI::Range(1, 1000000));
    app.add_option("--max-payload", o.maxPayload, "Largest command payload in bytes (default 256)")
        ->check(CLI::Range(16, 65536));
    app.add_option("--log-level", a.logLevel, "error, warning, info (default) or debug")
        ->check(CLI::IsMember({"error", "warning", "info", "debug"}));
    app.add_option("--discovery", a.discovery,
                   "Publish Home Assistant discovery under PREFIX (usually homeassistant)");
}

// The topic root, the units (each once) and the discovery prefix; a message when one is wrong.
std::optional<std::string> SetUpServing(Arguments& a) {
    Options& o = a.options;
    if (o.prefix.empty()) {
        // The buffer starts as zeros and gethostname is told it is one byte shorter, so even a
        // name that was cut off ends with a null.
        char host[256] = {};
        // Six bytes hold the five letters of "local" and the closing null.
        if (gethostname(host, sizeof host - 1) != 0 || !host[0]) std::snprintf(host, 6, "local");
        o.prefix = std::string("brevonix/") + host;
    }
    // The test for an empty topic comes first because front() and back() need at least one
    // character.
    auto badLevels = [](const std::string& topic) {
        return topic.empty() || topic.find_first_of("+#") != std::string::npos ||
               topic.back() == '/' || topic.front() == '/';
    };
    if (badLevels(o.prefix))
        return "--prefix takes topic levels without wildcards or a leading or trailing /";
    // Filled in only after the prefix has passed its check, since the default is built from it:
    // brevonix/host gives brevonix/host/reply.
    if (o.replyPrefix.empty()) o.replyPrefix = o.prefix + "/reply";
    if (badLevels(o.replyPrefix))
        return "--reply-prefix takes topic levels without wildcards or a leading or trailing /";
    if (o.replyPrefix == o.prefix || (o.prefix + "/unit").starts_with(o.replyPrefix + "/") ||
        o.replyPrefix.starts_with(o.prefix + "/unit/") ||
        o.replyPrefix.starts_with(o.prefix + "/refresh"))
        return "--reply-prefix must not hold the bridge's own topics";
    if (a.units.empty())
        for (unsigned n = 0; n < brvx::mqtt::kDevices; ++n) a.units.push_back(n);
    // A repeated unit is dropped and the order of first mention kept: 5,0,5 becomes 5,0.
    for (unsigned n : a.units)
        if (std::find(o.units.begin(), o.units.end(), n) == o.units.end()) o.units.push_back(n);
    // Without --discovery the prefix in the options is left untouched.
    if (!a.discovery.empty()) {
        if (a.discovery.find_first_of("+#") != std::string::npos)
            return "--discovery takes a topic prefix without wildcards";
        o.discoveryPrefix = a.discovery;
    }
    return std::nullopt;
}

// The password: from a file, the environment, or (not recommended) the command line.
std::optional<std::string> SetUpPassword(Arguments& a, int argc, char** argv) {
    Options& o = a.options;
    // The sources are tried in a fixed order: the file, then -P, then the environment, which is
    // read only when neither option was given.
    if (!a.passwordFile.empty()) {
        std::ifstream file(a.passwordFile);
        std::string line;
        // An empty file fails here, but a file whose first line is blank gives an empty password,
        // which still counts as one.
        if (!file || !std::getline(file, line))
            return "cannot read a password from " + a.passwordFile;
        // getline removes only the newline, so a file with Windows line endings would otherwise
        // leave a carriage return at the end of the password.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        o.password = line;
    } else if (!a.passwordOption.empty()) {
        std::fprintf(stderr,
                     "brevonix-mqtt: warning: a password given with -P is visible to other "
                     "users; use --pw-file or $%s\n",
                     kPasswordVariable);
        o.password = a.passwordOption;
        // What ps shows from now on no longer holds it.
        for (int i = 1; i < argc; ++i)
            if (a.passwordOption == argv[i])
                std::fill(argv[i], argv[i] + a.passwordOption.size(), 'x');
    } else if (const char* fromEnvironment = std::getenv(kPasswordVariable)) {
        o.password = fromEnvironment;
    }
    // Placed after all the sources so that it covers each of them. It asks whether a password was
    // set, not whether it has any text, so an empty environment variable also needs a user name.
    if (o.password && o.username.empty()) return "a password needs --username";
    return std::nullopt;
}

// The TLS files readable and consistent; the default port for TLS or not.
std::optional<std::string> SetUpTls(Options& o) {
    // Either CA setting alone turns TLS on, the same test that setUpCredentials makes for each
    // client.
    bool tls = !o.cafile.empty() || !o.capath.empty();
    // Checked at startup so that a wrong path ends the program with a clear message before any
    // connection is tried.
    for (const std::string* file : {&o.cafile, &o.certfile, &o.keyfile})
        if (!file->empty() && !Readable(*file)) return "cannot read " + *file;
    if (!o.capath.empty() && !Readable(o.capath)) return "cannot read " + o.capath;
    if (o.certfile.empty() != o.keyfile.empty()) return "--cert and --key go together";
    // The check before this one has made sure that certificate and key come together, so looking
    // at the certificate covers the key as well.
    if (!tls && (!o.certfile.empty() || o.insecure || !o.tlsVersion.empty()))
        return "--cert, --key, --insecure and --tls-version need --cafile or --capath";
    // A port given on the command line is kept, even 1883 together with TLS.
    if (o.port == 0) o.port = tls ? 8883 : 1883;
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Serves BREVONIX units to an MQTT broker: events, states and commands",
                 "brevonix-mqtt"};
    // Has to come before AddBrokerOptions: CLI11's own help flag includes -h, which would clash
    // with -h for --host.
    app.set_help_flag("--help", "Print this help and exit");
    app.set_version_flag("--version", std::string("brevonix-mqtt ") + BREVONIX_VERSION);
    Arguments arguments;
    AddBrokerOptions(app, arguments);
    AddServingOptions(app, arguments);
    // The test is whether a status came back, not whether it is zero, so a status of 0 also ends
    // the program here.
    if (auto status = brvx::tools::ParseCommandLine(app, argc, argv)) return *status;

    // Dereferenced without a check: this relies on ParseLogLevel knowing each name that the
    // IsMember check of --log-level lets through.
    brvx::tools::SetLogLevel(*brvx::tools::ParseLogLevel(arguments.logLevel));
    Options& options = arguments.options;
    if (options.host.empty()) return Refuse("--host is empty");
    if (auto problem = SetUpServing(arguments)) return Refuse(*problem);
    // Equal values are allowed and give a constant delay. With 1 and 30 the network thread waits
    // 1, 2, 4, 8, 16 and then 30 seconds.
    if (options.reconnectMaxS < options.reconnectMinS)
        return Refuse("--reconnect-max is below --reconnect-min");
    // Takes argc and argv as well because it overwrites a password found among the arguments.
    if (auto problem = SetUpPassword(arguments, argc, argv)) return Refuse(*problem);
    if (auto problem = SetUpTls(options)) return Refuse(*problem);
    return brvx::mqtt::RunBridge(options);
}
