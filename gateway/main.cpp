// brevonix-modbusd: serves the units of its namespace to Modbus TCP clients.
#include <grp.h>
#include <pwd.h>

#include <CLI/CLI.hpp>
#include <cstdio>

#include "brevonix/platform/object_namespace.h"
#include "brevonix/tools/command_line.h"
#include "brevonix/tools/value_grammar.h"
#include "log.h"
#include "requests.h"
#include "server.h"

namespace {

using namespace brvx::gateway;

// "ADDRESS:PORT" with a port 1-65535; "[v6]:PORT" for IPv6.
bool SplitListen(const std::string& text, std::string& host, std::string& port) {
    // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:1502"
    // splits into "[::1]" and "1502", and the brackets come off below.
    auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // One to five digits and nothing else, so stoul can neither throw nor overflow; "70000" gets
    // past this test and fails the range below.
    if (host.empty() || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long number = std::stoul(port);
    return number >= 1 && number <= 65535;
}

// A number, or the name of an account or group.
template <typename Id, typename Lookup>
std::optional<Id> IdOf(const std::string& name, Lookup lookup) {
    // Up to nine digits always fit a 32-bit id, and the number is taken without asking whether
    // such an account exists. A longer string of digits is looked up as a name.
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos &&
        name.size() < 10)
        return static_cast<Id>(std::stoul(name));
    return lookup(name);
}

std::optional<uid_t> UserId(const std::string& name) {
    return IdOf<uid_t>(name, [](const std::string& n) -> std::optional<uid_t> {
        passwd entry{}, *found = nullptr;
        char buffer[4096];
        // An unknown name is no error to getpwnam_r: it returns 0 and leaves found null, so both
        // have to be tested. An entry too large for the buffer is an error and counts as no such
        // user.
        if (getpwnam_r(n.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || !found)
            return std::nullopt;
        return entry.pw_uid;
    });
}

std::optional<gid_t> GroupId(const std::string& name) {
    return IdOf<gid_t>(name, [](const std::string& n) -> std::optional<gid_t> {
        group entry{}, *found = nullptr;
        // A group's entry carries its members' names as well, so it can need more space than a
        // user's.
        char buffer[8192];
        if (getgrnam_r(n.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || !found)
            return std::nullopt;
        return entry.gr_gid;
    });
}

// "PA=0x00": a port and a byte, in the programs' value grammar.
bool ParseSafeOutput(const std::string& text, SafeState& safe) {
    // Both halves are parsed before the store, so refused text leaves safe as it was. "PC=0xFF"
    // sets the one output that ParsePortText gives for "PC"; a value above 0xFF is refused.
    auto equals = text.find('=');
    if (equals == std::string::npos) return false;
    auto port = brvx::tools::ParsePortText(std::string_view(text).substr(0, equals));
    auto value = brvx::tools::ParseNumberText(std::string_view(text).substr(equals + 1), 0xFF);
    if (!port || !value) return false;
    safe.outputs[*port] = static_cast<std::uint8_t>(*value);
    return true;
}

// Turns a yes-or-no test into a CLI11 validator, for which an empty string means accepted and any
// other text is the error shown. The lambda holds copies of what and ok because it runs during
// parsing, after this call has returned.
CLI::Validator Checked(const std::string& what, std::function<bool(const std::string&)> ok) {
    return CLI::Validator(
        [what, ok](std::string& value) {
            return ok(value) ? std::string() : "'" + value + "' is not " + what;
        },
        "", what);
}

// The command line as given, each value checked.
struct Arguments {
    // The read-only flag, client limit and idle timeout are parsed straight into options; the
    // fields below stay text or plain seconds until ServerOptionsOf converts them.
    ServerOptions options;
    std::string listen = "127.0.0.1:1502", logLevel = "info";
    std::vector<std::string> allow, users, groups, safeOutputs;
    unsigned safeAfterS = 0;
};

// The options are bound to a's fields by reference, so a must outlive the parsing. The checks only
// accept or refuse the text: what they parse is thrown away, and ServerOptionsOf parses it again.
void AddAccessOptions(CLI::App& app, Arguments& a) {
    app.add_option("--listen", a.listen,
                   "ADDRESS:PORT to listen on (default 127.0.0.1:1502; [::1]:1502 for IPv6)")
        ->check(Checked("ADDRESS:PORT with a port 1-65535", [](const std::string& text) {
            std::string host, port;
            return SplitListen(text, host, port);
        }));
    app.add_option("--allow", a.allow, "Admit only peers in these ranges, e.g. 10.0.0.0/8 ::1")
        ->expected(1, -1)
        ->check(Checked("an address range", [](const std::string& text) {
            return ParseAddressRange(text).has_value();
        }));
    app.add_option("--admit-user", a.users,
                   "Also admit local clients run by these users (names or numbers)")
        ->expected(1, -1)
        ->check(
            Checked("a user", [](const std::string& text) { return UserId(text).has_value(); }));
    app.add_option("--admit-group", a.groups,
                   "Also admit local clients run by members of these groups")
        ->expected(1, -1)
        ->check(
            Checked("a group", [](const std::string& text) { return GroupId(text).has_value(); }));
    app.add_flag("--read-only", a.options.readOnly, "Refuse every write with exception 1");
    app.add_option("--max-clients", a.options.maxClients, "Clients served at once (default 32)")
        ->check(CLI::Range(1, 1024));
    app.add_option("--idle-timeout", a.options.idleTimeoutS,
                   "Seconds a client may go without a request before it is dropped (default 60)")
        ->check(CLI::Range(1, 86400));
}

void AddServiceOptions(CLI::App& app, Arguments& a) {
    app.add_option("--safe-after", a.safeAfterS,
                   "Seconds without a client's write to a unit after which its outputs are set to "
                   "their safe values (default 0: never)")
        ->check(CLI::Range(0, 86400));
    app.add_option("--safe-output", a.safeOutputs,
                   "A port's safe value, e.g. PA=0x00 PC=0xFF (default 0 for every port)")
        ->expected(1, -1)
        ->check(Checked("PORT=VALUE (PORT " + brvx::tools::PortRangeText() + "; VALUE " +
                            brvx::tools::RangeText(255) + ")",
                        [](const std::string& text) {
                            // Takes the parsed value and is dropped; the real safe state is filled
                            // after parsing.
                            SafeState probe;
                            return ParseSafeOutput(text, probe);
                        }));
    // These names must be ones that ParseLogLevel knows, since main dereferences its result
    // without a test.
    app.add_option("--log-level", a.logLevel,
                   "error, warning, info (default) or debug (a line per request)")
        ->check(CLI::IsMember({"error", "warning", "info", "debug"}));
}

// The server's options from arguments the parser has checked.
ServerOptions ServerOptionsOf(const Arguments& a) {
    // The copy brings along the values parsed straight into options; the rest is added to it.
    ServerOptions options = a.options;
    SplitListen(a.listen, options.host, options.port);
    // The dereference relies on the option's validator having accepted the same text with the same
    // function.
    for (const auto& text : a.allow) options.admission.allow.push_back(*ParseAddressRange(text));
    for (const auto& name : a.users) options.admission.users.push_back(*UserId(name));
    for (const auto& name : a.groups) options.admission.groups.push_back(*GroupId(name));
    options.safe.after = std::chrono::seconds(a.safeAfterS);
    // Applied in the order given, so a port named twice keeps its last value: "PA=0x00 PA=0xFF"
    // leaves 0xFF.
    for (const auto& text : a.safeOutputs) ParseSafeOutput(text, options.safe);
    return options;
}

}  // namespace

// Parsing comes first, then the log level, then the namespace check, and Serve runs last with its
// result as the exit status.
int main(int argc, char** argv) {
    // The identifiers are consecutive, so the last is kFirstUnitId + kDevices - 1: with a first of
    // 1 and 4 devices, units 0-3 would be shown as 1-4.
    CLI::App app{"Serves BREVONIX units 0-" + std::to_string(kDevices - 1) +
                     " as Modbus TCP unit identifiers " + std::to_string(kFirstUnitId) + "-" +
                     std::to_string(kFirstUnitId + kDevices - 1),
                 "brevonix-modbusd"};
    app.set_version_flag("--version", std::string("brevonix-modbusd ") + GatewayVersion());
    Arguments arguments;
    AddAccessOptions(app, arguments);
    AddServiceOptions(app, arguments);
    // A returned status ends the program here, before the namespace or the server is touched.
    if (auto status = brvx::tools::ParseCommandLine(app, argc, argv)) return *status;

    // Set before Serve, so that the server's first lines already follow the chosen level.
    brvx::tools::SetLogLevel(*brvx::tools::ParseLogLevel(arguments.logLevel));
    // Tested before serving, so a namespace that cannot be used ends the program with status 1 and
    // the reason on standard error.
    if (!brvx::platform::ObjectNamespace()) {
        std::fprintf(stderr, "brevonix-modbusd: the namespace cannot be used: %s\n",
                     brvx::platform::NamespaceRefusal().c_str());
        return 1;
    }
    return Serve(ServerOptionsOf(arguments));
}
