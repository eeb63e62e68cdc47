// The Modbus TCP server: one thread per client, so that no client can hold up another; clients
// admitted by address and, on this host, by the user who owns their socket; counted; each frame
// read by its MBAP header within a time limit from its first byte, and a client that goes quiet,
// trickles or does not read its replies dropped.
#pragma once

#include <string>
#include <vector>

#include "admission.h"
#include "unit_pool.h"

namespace brvx::gateway {

struct ServerOptions {
    std::string host = "127.0.0.1";
    std::string port = "1502";
    AdmissionRules admission;
    bool readOnly = false;
    unsigned maxClients = 32;
    unsigned idleTimeoutS = 60;
    SafeState safe;
};

// A request must arrive whole, be carried out and its reply be sent within this time of its first
// byte.
inline constexpr unsigned kRequestTimeoutS = 5;

// Serves until SIGINT or SIGTERM; returns the exit code.
int Serve(const ServerOptions& options);

}  // namespace brvx::gateway
