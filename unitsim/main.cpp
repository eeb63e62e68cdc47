// brevonix-unitsim: serves simulated units on the device files, and controls a running server.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <deque>
#include <iostream>
#include <set>
#include <sstream>

#include "brevonix.h"
#include "brevonix/platform/object_namespace.h"
#include "brevonix/platform/seqpacket.h"
#include "brevonix/protocol/names.h"
#include "brevonix/tools/service.h"
#include "brevonix/tools/signals.h"
#include "brevonix/tools/value_grammar.h"
#include "control_client.h"
#include "control_requests.h"
#include "replay.h"
#include "unit_server.h"

namespace {

using brvx::sim::ControlReply;
using brvx::sim::ExchangeControl;

// Ends the process with status 1 when there is no usable directory, so callers go on with a valid
// path and no check of their own.
std::string NamespaceOrExit() {
    auto dir = brvx::platform::ObjectNamespace();
    if (!dir) {
        std::cerr
            << "brevonix-unitsim: the namespace directory cannot be used (it must be ours and "
               "not writable by others; see BREVONIX_NAMESPACE)\n";
        std::exit(1);
    }
    return *dir;
}

// Checks an option's number with the tools' shared grammar and hands it on in decimal.
CLI::Validator NumberUpTo(std::uint64_t limit, const std::string& what) {
    // The captures are copies because the validator runs during parsing, after this function has
    // returned. An empty string returned means accepted, and any other text is the error shown.
    return CLI::Validator(
        [limit, what](std::string& text) -> std::string {
            auto value = brvx::tools::ParseNumberText(text, limit);
            if (!value) return brvx::tools::NumberProblem(what, text, limit);
            // Rewriting the text in place is what puts decimal numbers into the request: 0x5A goes
            // on as 90.
            text = std::to_string(*value);
            return {};
        },
        "0 to " + std::to_string(limit));
}

// A fault's numbers (opcodes, codes, times, counts) in decimal; its words as they are.
CLI::Validator FaultWord() {
    return CLI::Validator(
        [](std::string& word) -> std::string {
            // Only a word that starts with a digit is treated as a number, so "drop", "any" and
            // "data" pass unchanged. The limit is wide because the word's place is not known here:
            // an opcode of 300 passes and is then refused by the server's ParseFault.
            if (word.empty() || word[0] < '0' || word[0] > '9') return {};
            return NumberUpTo(UINT32_MAX, "fault number")(word);
        },
        "");
}

constexpr std::uint64_t kHighestDevice = BRVX_MAX_DEVICES - 1;
const std::string kDeviceHelp = "Device number 0 to " + std::to_string(kHighestDevice);

// A port by name or number, handed on as it was typed (the server reads the same grammar).
CLI::Validator PortValidator() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            return brvx::tools::ParsePortText(text) ? std::string()
                                                    : brvx::tools::PortProblem(text);
        },
        "");
}

std::set<unsigned> ParseUnits(const std::string& list) {
    // A set drops repeats and puts the units in ascending order: "1,0,1" gives 0 and 1. An empty
    // list gives no units, and a trailing comma adds no item.
    std::set<unsigned> units;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        auto value = brvx::tools::ParseDeviceText(item);
        // Thrown while main's try block is still active, so a bad list ends like any other command
        // line error.
        if (!value)
            throw CLI::ValidationError(
                "--units", brvx::tools::NumberProblem("device number", item, kHighestDevice));
        units.insert(*value);
    }
    return units;
}

int Serve(const std::string& unitList, std::size_t wireLogBytes, bool plainReplies) {
    // The list is parsed before the namespace is looked up, so a mistyped unit is reported without
    // any server being set up.
    std::set<unsigned> units = ParseUnits(unitList);
    std::string dir = NamespaceOrExit();
    // Comes before the server is created, since threads inherit the signal mask of the thread that
    // starts them; the signal is then left for WaitForTerminationSignal below.
    brvx::tools::BlockTerminationSignals();
    // Declared before server, so it is destroyed after it.
    brvx::sim::SteadyClock clock;
    brvx::sim::UnitServer server(dir, clock, [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    });
    // Both settings are made before the first plug, so that no unit starts without them.
    server.setWireLogLimit(wireLogBytes);
    server.setPlainReplies(plainReplies);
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
    // Without the flush, a piped stdout could hold this line back for as long as the server runs,
    // because the next step blocks.
    std::fflush(stdout);
    brvx::tools::NotifyReady("serving " + std::to_string(units.size()) + " units in " + dir);
    int signal = brvx::tools::WaitForTerminationSignal();
    std::printf("stopping on signal %d\n", signal);
    return 0;
}

// Returns the exit status: 0 when the server said ok, 1 when it could not be reached or gave no
// answer, 2 when it refused the request. The ten seconds include any retries while the server is
// busy.
int SendControl(const std::string& request) {
    std::string dir = NamespaceOrExit();
    ControlReply reply =
        ExchangeControl(dir + "/" + brvx::protocol::kControlSocketName, request, 10000);
    if (reply.outcome == ControlReply::Outcome::NoServer) {
        std::cerr << "brevonix-unitsim: no server is running in " << dir
                  << " (start one with 'brevonix-unitsim serve')\n";
        return 1;
    }
    if (reply.outcome == ControlReply::Outcome::NoAnswer) {
        std::cerr << "brevonix-unitsim: the server did not answer\n";
        return 1;
    }
    const std::string& text = reply.text;
    // Matches only at position 0, so this is a prefix test. The "ok" line is cut off, and a bare
    // "ok" prints nothing.
    if (text.rfind("ok\n", 0) == 0) {
        std::cout << text.substr(3);
        return 0;
    }
    // Drops the leading "error:" word, so "error: empty request" is printed as "brevonix-unitsim:
    // empty request". In a text without a space, find gives npos, npos + 1 wraps to 0, and the
    // whole text is printed.
    std::cerr << "brevonix-unitsim: " << text.substr(text.find(' ') + 1);
    return 2;
}

// The subcommands that send one request to a running server: each subcommand's name and its
// arguments, in decimal where they are numbers, are the request's words.
class ControlCommands {
  public:
    explicit ControlCommands(CLI::App& app) : app_(app) {}

    // A subcommand taking a device number (required, or at most one when optional).
    CLI::App* add(const std::string& name, const std::string& help, bool deviceOptional = false) {
        // The reference stays good while later subcommands are added, because growing a deque at
        // its end does not move its elements.
        Entry& entry = entries_.emplace_back(Entry{app_.add_subcommand(name, help), name, {}, {}});
        auto* device = entry.command->add_option("device", entry.words.emplace_back(), kDeviceHelp)
                           ->transform(NumberUpTo(kHighestDevice, "device number"));
        if (!deviceOptional) device->required();
        return entry.command;
    }

    // One more argument of the last subcommand added, checked by validator.
    void argument(const std::string& name, const std::string& help, CLI::Validator validator) {
        // Needs an earlier add, as back() on an empty deque is undefined. The order of these calls
        // is the order of the words in the request.
        Entry& entry = entries_.back();
        entry.command->add_option(name, entry.words.emplace_back(), help)
            ->required()
            ->transform(std::move(validator));
    }

    // Every remaining word of the last subcommand added.
    void remainingWords(const std::string& name, const std::string& help,
                        CLI::Validator validator) {
        Entry& entry = entries_.back();
        entry.command->add_option(name, entry.rest, help)->required()->transform(validator);
    }

    // The request of the subcommand given, or nothing when none of these was.
    std::optional<std::string> parsedRequest() const {
        for (const Entry& entry : entries_) {
            if (!entry.command->parsed()) continue;
            std::string request = entry.name;
            // An optional device that was not given leaves its word empty and is skipped, so
            // "show" is sent alone, while "input 0 PA 0x5A" is sent as "input 0 PA 90".
            for (const auto& word : entry.words)
                if (!word.empty()) request += " " + word;
            for (const auto& word : entry.rest) request += " " + word;
            return request;
        }
        return std::nullopt;
    }

  private:
    struct Entry {
        // Owned by the CLI::App, so it is valid only as long as the app is.
        CLI::App* command;
        std::string name;
        std::deque<std::string> words;  // a deque: options keep pointers into it
        std::vector<std::string> rest;
    };
    CLI::App& app_;
    // A deque for the same reason as words: the options also point at each entry's rest, which
    // must not move.
    std::deque<Entry> entries_;
};

// argument and remainingWords extend the subcommand added last, so each must directly follow its
// own add. The names are sent as the verbs of the request and have to match those in kVerbs.
void AddControlCommands(ControlCommands& commands) {
    commands.add("plug", "Plug in a freshly powered unit");
    commands.add("unplug", "Pull a unit out (its connections fail)");
    commands.add("input", "Drive the input pins of a port");
    commands.argument("port", "Port " + brvx::tools::PortRangeText(), PortValidator());
    commands.argument("value", "Pin value " + brvx::tools::RangeText(255) + " (0x.. allowed)",
                      NumberUpTo(255, "pin value"));
    commands.add("show", "Show the state of one unit or of all", true);
    commands.add("stats", "Count a unit's exchanges and interleaved exchanges");
    commands.add("openers",
                 "List the open connections of one unit or of all: pid, uid, how long the current "
                 "exchange has waited or the connection has been idle (ms), program",
                 true);
    commands.add("wire",
                 "List the exchanges in a unit's wire log (kept when serve has --wire-log)");
    commands.add("fault", std::string("Inject a fault: ") + brvx::sim::kFaultUsage);
    commands.remainingWords("fault", std::string("The fault: ") + brvx::sim::kFaultUsage,
                            FaultWord());
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Simulated BREVONIX units served on the device files of the namespace"};
    // Exactly one subcommand is required, so once serve and replay are ruled out below,
    // parsedRequest has a request to give.
    app.require_subcommand(1);
    app.set_version_flag("--version", "brevonix-unitsim " BREVONIX_VERSION);

    // The default makes a plain "serve" plug unit 0. Like the other option variables, it must
    // outlive the parse, which writes into it.
    std::string units = "0";
    auto* serveCommand = app.add_subcommand("serve", "Serve units until SIGINT or SIGTERM");
    serveCommand->add_option("--units", units, "Device numbers to plug at start, e.g. 0,1");
    std::size_t wireLogBytes = 0;
    serveCommand
        ->add_option("--wire-log", wireLogBytes,
                     "Keep a log of each unit's last exchanges, up to this many bytes "
                     "(default 0: no log)")
        ->transform(NumberUpTo(UINT32_MAX, "wire log size"));
    bool plainReplies = false;
    serveCommand->add_flag("--plain-replies", plainReplies,
                           "Serve units that give no notices and leave their replies unmarked, so "
                           "that event threads ask every 10 ms");

    ControlCommands control(app);
    AddControlCommands(control);
    auto replay = brvx::sim::AddReplayCommand(app);
    try {
        app.parse(argc, argv);
        if (serveCommand->parsed()) return Serve(units, wireLogBytes, plainReplies);
        if (replay->command->parsed()) return brvx::sim::RunReplay(*replay);
        return SendControl(control.parsedRequest().value_or(""));
    } catch (const CLI::ParseError& error) {
        // Prints the message or the help. Help and version requests give 0; every other code
        // becomes 2, the status SendControl also uses for a refused request.
        return app.exit(error) == 0 ? 0 : 2;
    }
}
