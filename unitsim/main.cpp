// brevonix-unitsim: serves simulated units on the device files, and controls a running server.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <set>
#include <sstream>

#include "brevonix/cli/number_grammar.h"
#include "brevonix/platform/object_namespace.h"
#include "brevonix/platform/seqpacket.h"
#include "brevonix/platform/signals.h"
#include "brevonix/protocol/names.h"
#include "service.h"
#include "unit_server.h"

namespace {

using brvx::platform::SeqpacketSocket;

std::string namespaceOrExit() {
    auto dir = brvx::platform::objectNamespace();
    if (!dir) {
        std::cerr
            << "brevonix-unitsim: the namespace directory cannot be used (it must be ours and "
               "not writable by others; see BREVONIX_NAMESPACE)\n";
        std::exit(1);
    }
    return *dir;
}

// Checks an option's number with the tools' shared grammar and hands it on in decimal.
CLI::Validator numberUpTo(std::uint64_t limit, const std::string& what) {
    return CLI::Validator(
        [limit, what](std::string& text) -> std::string {
            auto value = brvx::cli::ParseNumberText(text, limit);
            if (!value) return brvx::cli::NumberProblem(what, text, limit);
            text = std::to_string(*value);
            return {};
        },
        "0 to " + std::to_string(limit));
}

// A fault's numbers (opcodes, codes, times, counts) in decimal; its words as they are.
CLI::Validator faultWord() {
    return CLI::Validator(
        [](std::string& word) -> std::string {
            if (word.empty() || word[0] < '0' || word[0] > '9') return {};
            return numberUpTo(UINT32_MAX, "fault number")(word);
        },
        "");
}

std::set<unsigned> parseUnits(const std::string& list) {
    std::set<unsigned> units;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        auto value = brvx::cli::ParseNumberText(item, 15);
        if (!value)
            throw CLI::ValidationError("--units",
                                       brvx::cli::NumberProblem("device number", item, 15));
        units.insert(static_cast<unsigned>(*value));
    }
    return units;
}

int serve(const std::string& unitList, std::size_t wireLogBytes) {
    std::set<unsigned> units = parseUnits(unitList);
    std::string dir = namespaceOrExit();
    brvx::platform::blockTerminationSignals();
    brvx::sim::SteadyClock clock;
    brvx::sim::UnitServer server(dir, clock, [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    });
    server.setWireLogLimit(wireLogBytes);
    for (unsigned unit : units) {
        if (!server.plug(unit)) {
            std::cerr << "brevonix-unitsim: cannot serve unit " << unit << " in " << dir << "\n";
            return 1;
        }
    }
    // Last, so that a control channel that answers means every unit is being served.
    if (!server.startControl()) {
        std::cerr << "brevonix-unitsim: cannot serve the control channel in " << dir
                  << " (is another server running?)\n";
        return 1;
    }
    std::printf("serving %zu unit%s in %s; stop with Ctrl-C\n", units.size(),
                units.size() == 1 ? "" : "s", dir.c_str());
    std::fflush(stdout);
    brvx::service::NotifyReady("serving " + std::to_string(units.size()) + " units in " + dir);
    int signal = brvx::platform::waitForTerminationSignal();
    std::printf("stopping on signal %d\n", signal);
    return 0;
}

int sendControl(const std::string& request) {
    std::string dir = namespaceOrExit();
    auto socket = SeqpacketSocket::connect(dir + "/" + brvx::protocol::kControlSocketName);
    if (!socket) {
        std::cerr << "brevonix-unitsim: no server is running in " << dir
                  << " (start one with 'brevonix-unitsim serve')\n";
        return 1;
    }
    std::vector<char> reply(1 << 20);
    long got = -1;
    if (socket->send(request.data(), request.size()) && socket->waitReadable(10000))
        got = socket->receive(reply.data(), reply.size());
    if (got <= 0) {
        std::cerr << "brevonix-unitsim: the server did not answer\n";
        return 1;
    }
    std::string text(reply.data(), static_cast<std::size_t>(got));
    if (text.rfind("ok\n", 0) == 0) {
        std::cout << text.substr(3);
        return 0;
    }
    std::cerr << "brevonix-unitsim: " << text.substr(text.find(' ') + 1);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Simulated BREVONIX units served on the device files of the namespace"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "brevonix-unitsim " BREVONIX_VERSION);

    std::string units = "0";
    auto* serveCommand = app.add_subcommand("serve", "Serve units until SIGINT or SIGTERM");
    serveCommand->add_option("--units", units, "Device numbers to plug at start, e.g. 0,1");
    std::size_t wireLogBytes = 0;
    serveCommand
        ->add_option("--wire-log", wireLogBytes,
                     "Keep a log of each unit's last exchanges, up to this many bytes "
                     "(default 0: no log)")
        ->transform(numberUpTo(UINT32_MAX, "wire log size"));

    unsigned device = 0;
    auto* plugCommand = app.add_subcommand("plug", "Plug in a freshly powered unit");
    plugCommand->add_option("device", device, "Device number 0 to 15")
        ->required()
        ->transform(numberUpTo(15, "device number"));
    auto* unplugCommand = app.add_subcommand("unplug", "Pull a unit out (its connections fail)");
    unplugCommand->add_option("device", device, "Device number 0 to 15")
        ->required()
        ->transform(numberUpTo(15, "device number"));

    std::string port, value;
    auto* inputCommand = app.add_subcommand("input", "Drive the input pins of a port");
    inputCommand->add_option("device", device, "Device number 0 to 15")
        ->required()
        ->transform(numberUpTo(15, "device number"));
    inputCommand->add_option("port", port, "Port 0 to 5 or PA to PF")->required();
    inputCommand->add_option("value", value, "Pin value 0 to 255 (0x.. allowed)")
        ->required()
        ->transform(numberUpTo(255, "pin value"));

    std::vector<unsigned> which;
    auto* showCommand = app.add_subcommand("show", "Show the state of one unit or of all");
    showCommand->add_option("device", which, "Device number 0 to 15")
        ->expected(0, 1)
        ->transform(numberUpTo(15, "device number"));

    auto* statsCommand =
        app.add_subcommand("stats", "Count a unit's exchanges and interleaved exchanges");
    statsCommand->add_option("device", device, "Device number 0 to 15")
        ->required()
        ->transform(numberUpTo(15, "device number"));

    auto* openersCommand = app.add_subcommand(
        "openers",
        "List the open connections of one unit or of all: pid, uid, how long the current exchange "
        "has waited or the connection has been idle (ms), program");
    openersCommand->add_option("device", which, "Device number 0 to 15")
        ->expected(0, 1)
        ->check(CLI::Range(0, 15));

    auto* wireCommand = app.add_subcommand(
        "wire", "List the exchanges in a unit's wire log (kept when serve has --wire-log)");
    wireCommand->add_option("device", device, "Device number 0 to 15")
        ->required()
        ->transform(numberUpTo(15, "device number"));

    std::vector<std::string> faultWords;
    auto* faultCommand =
        app.add_subcommand("fault",
                           "Inject a fault: status OPCODE CODE | stall OPCODE MS | drop OPCODE "
                           "command|data|status, each with an optional COUNT; or clear");
    faultCommand->add_option("device", device, "Device number 0 to 15")
        ->required()
        ->transform(numberUpTo(15, "device number"));
    faultCommand->add_option("fault", faultWords, "The fault")->required()->transform(faultWord());

    try {
        app.parse(argc, argv);
        if (serveCommand->parsed()) return serve(units, wireLogBytes);
        std::string request;
        if (plugCommand->parsed()) request = "plug " + std::to_string(device);
        if (unplugCommand->parsed()) request = "unplug " + std::to_string(device);
        if (inputCommand->parsed())
            request = "input " + std::to_string(device) + " " + port + " " + value;
        if (statsCommand->parsed()) request = "stats " + std::to_string(device);
        if (wireCommand->parsed()) request = "wire " + std::to_string(device);
        if (openersCommand->parsed())
            request = which.empty() ? "openers" : "openers " + std::to_string(which.front());
        if (showCommand->parsed())
            request = which.empty() ? "show" : "show " + std::to_string(which.front());
        if (faultCommand->parsed()) {
            request = "fault " + std::to_string(device);
            for (const auto& word : faultWords) request += " " + word;
        }
        return sendControl(request);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? 0 : 2;
    }
}
