// One client's connection: each frame read by its MBAP header within a time limit from the moment
// its first byte is read, answered, and its reply sent within the same limit.
#pragma once

#include <string>

#include "requests.h"
#include "server.h"

namespace brvx::gateway {

// Serves the connected socket fd until the client closes it, is idle for too long, takes too long
// over a request (sending it, or reading its reply), sends what is no Modbus TCP frame, or the
// server stops (which shuts the connection down). Returns why it ended.
std::string ServeConnection(int fd, const std::string& peer, RequestHandler& handler,
                            DiagnosticCounters& counters, const ServerOptions& options);

}  // namespace brvx::gateway
