// The Modbus TCP server: one thread per client, so that no client can hold up another; clients
// admitted by address and counted; idle and half-open connections dropped.
#pragma once

#include <string>
#include <vector>

#include "address_ranges.h"

namespace brvx::gateway {

struct ServerOptions {
    std::string host = "127.0.0.1";
    std::string port = "1502";
    std::vector<AddressRange> allow;  // empty: every peer that reaches the address
    bool readOnly = false;
    unsigned maxClients = 32;
    unsigned idleTimeoutS = 60;
};

// Serves until SIGINT or SIGTERM; returns the exit code.
int Serve(const ServerOptions& options);

}  // namespace brvx::gateway
