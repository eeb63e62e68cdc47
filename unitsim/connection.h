// A client connection served by a thread of its own; `done` tells the acceptor it may be reaped.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "brevonix/platform/seqpacket.h"
#include "brevonix/platform/thread.h"
#include "brevonix/protocol/blocks.h"

namespace brvx::sim {

struct Connection {
    unsigned id = 0;
    std::unique_ptr<platform::SeqpacketSocket> socket;
    std::unique_ptr<platform::Thread> thread;
    std::atomic<bool> done{false};

    // The process that connected, as known when it connected (pid 0 when the kernel did not say).
    int pid = 0;
    unsigned uid = 0;
    std::string program;
    std::uint64_t openedAt = 0;  // monotonic microseconds
    // The last exchange: when its command block arrived and, once sent, when its status went out.
    std::atomic<std::uint64_t> commandAt{0};
    std::atomic<std::uint64_t> repliedAt{0};
    // Command blocks received so far: the number the unit gives the current exchange's reply.
    std::uint32_t exchangeNumber = 0;
    // A reply the unit sends again once the next command block has arrived (a fault).
    std::optional<protocol::Block> lateDuplicate;
};

using Connections = std::list<std::unique_ptr<Connection>>;

// Joins and removes the connections whose threads have finished.
inline void ReapFinished(Connections& connections) {
    connections.remove_if([](const std::unique_ptr<Connection>& c) {
        if (!c->done) return false;
        c->thread->join();
        return true;
    });
}

}  // namespace brvx::sim
