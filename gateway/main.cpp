// brevonix-modbusd: serves the units of its namespace to Modbus TCP clients.
#include <grp.h>
#include <pwd.h>

#include <CLI/CLI.hpp>
#include <cstdio>

#include "brevonix/platform/object_namespace.h"
#include "log.h"
#include "requests.h"
#include "server.h"

namespace {

using namespace brvx::gateway;

// "ADDRESS:PORT" with a port 1-65535; "[v6]:PORT" for IPv6.
bool SplitListen(const std::string& text, std::string& host, std::string& port) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty() || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long number = std::stoul(port);
    return number >= 1 && number <= 65535;
}

// A number, or the name of an account or group.
template <typename Id, typename Lookup>
std::optional<Id> IdOf(const std::string& name, Lookup lookup) {
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos &&
        name.size() < 10)
        return static_cast<Id>(std::stoul(name));
    return lookup(name);
}

std::optional<uid_t> UserId(const std::string& name) {
    return IdOf<uid_t>(name, [](const std::string& n) -> std::optional<uid_t> {
        passwd entry{}, *found = nullptr;
        char buffer[4096];
        if (getpwnam_r(n.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || !found)
            return std::nullopt;
        return entry.pw_uid;
    });
}

std::optional<gid_t> GroupId(const std::string& name) {
    return IdOf<gid_t>(name, [](const std::string& n) -> std::optional<gid_t> {
        group entry{}, *found = nullptr;
        char buffer[8192];
        if (getgrnam_r(n.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || !found)
            return std::nullopt;
        return entry.gr_gid;
    });
}

// "PA=0x00": a port letter and a byte.
bool ParseSafeOutput(const std::string& text, SafeState& safe) {
    if (text.size() < 4 || (text[0] != 'P' && text[0] != 'p') || text[2] != '=') return false;
    unsigned port = static_cast<unsigned>(std::toupper(static_cast<unsigned char>(text[1])) - 'A');
    if (port >= kPorts) return false;
    std::size_t used = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(text.substr(3), &used, 0);
    } catch (...) {
        return false;
    }
    if (used != text.size() - 3 || value > 0xFF) return false;
    safe.outputs[port] = static_cast<std::uint8_t>(value);
    return true;
}

CLI::Validator Checked(const std::string& what, std::function<bool(const std::string&)> ok) {
    return CLI::Validator(
        [what, ok](std::string& value) {
            return ok(value) ? std::string() : "'" + value + "' is not " + what;
        },
        "", what);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Serves BREVONIX units 0-15 as Modbus TCP unit identifiers 1-16",
                 "brevonix-modbusd"};
    ServerOptions options;
    std::string listen = "127.0.0.1:1502", logLevel = "info";
    std::vector<std::string> allow, users, groups, safeOutputs;
    unsigned safeAfterS = 0;
    app.set_version_flag("--version", std::string("brevonix-modbusd ") + GatewayVersion());
    app.add_option("--listen", listen,
                   "ADDRESS:PORT to listen on (default 127.0.0.1:1502; [::1]:1502 for IPv6)")
        ->check(Checked("ADDRESS:PORT with a port 1-65535", [](const std::string& text) {
            std::string host, port;
            return SplitListen(text, host, port);
        }));
    app.add_option("--allow", allow, "Admit only peers in these ranges, e.g. 10.0.0.0/8 ::1")
        ->expected(1, -1)
        ->check(Checked("an address range", [](const std::string& text) {
            return ParseAddressRange(text).has_value();
        }));
    app.add_option("--admit-user", users,
                   "Also admit local clients run by these users (names or numbers)")
        ->expected(1, -1)
        ->check(
            Checked("a user", [](const std::string& text) { return UserId(text).has_value(); }));
    app.add_option("--admit-group", groups,
                   "Also admit local clients run by members of these groups")
        ->expected(1, -1)
        ->check(
            Checked("a group", [](const std::string& text) { return GroupId(text).has_value(); }));
    app.add_flag("--read-only", options.readOnly, "Refuse every write with exception 1");
    app.add_option("--max-clients", options.maxClients, "Clients served at once (default 32)")
        ->check(CLI::Range(1, 1024));
    app.add_option("--idle-timeout", options.idleTimeoutS,
                   "Seconds a client may go without a request before it is dropped (default 60)")
        ->check(CLI::Range(1, 86400));
    app.add_option("--safe-after", safeAfterS,
                   "Seconds without a client's write to a unit after which its outputs are set to "
                   "their safe values (default 0: never)")
        ->check(CLI::Range(0, 86400));
    app.add_option("--safe-output", safeOutputs,
                   "A port's safe value, e.g. PA=0x00 PC=0xFF (default 0 for every port)")
        ->expected(1, -1)
        ->check(Checked("PORT=VALUE (PA to PF, 0-255)", [](const std::string& text) {
            SafeState probe;
            return ParseSafeOutput(text, probe);
        }));
    app.add_option("--log-level", logLevel,
                   "error, warning, info (default) or debug (a line per request)")
        ->check(CLI::IsMember({"error", "warning", "info", "debug"}));
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "brevonix-modbusd: %s\nRun with --help for the options.\n", e.what());
        return 2;
    }

    SetLogLevel(*ParseLogLevel(logLevel));
    SplitListen(listen, options.host, options.port);
    for (const auto& text : allow) options.admission.allow.push_back(*ParseAddressRange(text));
    for (const auto& name : users) options.admission.users.push_back(*UserId(name));
    for (const auto& name : groups) options.admission.groups.push_back(*GroupId(name));
    options.safe.after = std::chrono::seconds(safeAfterS);
    for (const auto& text : safeOutputs) ParseSafeOutput(text, options.safe);

    if (!brvx::platform::ObjectNamespace()) {
        std::fprintf(stderr, "brevonix-modbusd: the namespace cannot be used: %s\n",
                     brvx::platform::NamespaceRefusal().c_str());
        return 1;
    }
    return Serve(options);
}
