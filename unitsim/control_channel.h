// The control channel: a socket beside the device files, each client served by a thread of its
// own, so an idle client costs the others nothing.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "connection.h"
#include "unit_server.h"

namespace brvx::sim {

struct UnitServer::ControlChannel {
    std::string path;
    std::unique_ptr<platform::SeqpacketSocket> listener;
    std::unique_ptr<platform::Thread> thread;
    std::atomic<bool> stopping{false};
    Connections clients;
};

}  // namespace brvx::sim
