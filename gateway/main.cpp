// brevonix-modbusd: serves the units of its namespace to Modbus TCP clients.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "server.h"

int main(int argc, char** argv) {
    CLI::App app{"Serves BREVONIX units 0-15 as Modbus TCP unit identifiers 1-16",
                 "brevonix-modbusd"};
    app.set_version_flag("--version", "brevonix-modbusd " BREVONIX_VERSION);
    brvx::gateway::ServerOptions options;
    std::string listen = "127.0.0.1:1502";
    std::vector<std::string> allow;
    app.add_option("--listen", listen,
                   "ADDRESS:PORT to listen on (default 127.0.0.1:1502; [::1]:1502 for IPv6)");
    app.add_option("--allow", allow, "Admit only peers in these ranges, e.g. 10.0.0.0/8 ::1")
        ->expected(1, -1);
    app.add_flag("--read-only", options.readOnly, "Refuse every write with exception 1");
    app.add_option("--max-clients", options.maxClients, "Clients served at once (default 32)")
        ->check(CLI::Range(1, 1024));
    app.add_option("--idle-timeout", options.idleTimeoutS,
                   "Seconds a client may send nothing before it is dropped (default 60)")
        ->check(CLI::Range(1, 86400));
    CLI11_PARSE(app, argc, argv);

    auto colon = listen.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == listen.size()) {
        std::fprintf(stderr, "brevonix-modbusd: --listen takes ADDRESS:PORT\n");
        return 2;
    }
    options.host = listen.substr(0, colon);
    options.port = listen.substr(colon + 1);
    if (options.host.front() == '[' && options.host.back() == ']')
        options.host = options.host.substr(1, options.host.size() - 2);
    for (const auto& text : allow) {
        auto range = brvx::gateway::ParseAddressRange(text);
        if (!range) {
            std::fprintf(stderr, "brevonix-modbusd: '%s' is not an address range\n", text.c_str());
            return 2;
        }
        options.allow.push_back(*range);
    }
    return brvx::gateway::Serve(options);
}
