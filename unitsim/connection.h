// A client connection served by a thread of its own; `done` tells the acceptor it may be reaped.
#pragma once

#include <atomic>
#include <list>
#include <memory>

#include "brevonix/platform/seqpacket.h"
#include "brevonix/platform/thread.h"

namespace brvx::sim {

struct Connection {
    unsigned id = 0;
    std::unique_ptr<platform::SeqpacketSocket> socket;
    std::unique_ptr<platform::Thread> thread;
    std::atomic<bool> done{false};
};

using Connections = std::list<std::unique_ptr<Connection>>;

// Joins and removes the connections whose threads have finished.
inline void reapFinished(Connections& connections) {
    connections.remove_if([](const std::unique_ptr<Connection>& c) {
        if (!c->done) return false;
        c->thread->join();
        return true;
    });
}

}  // namespace brvx::sim
