/*
 * Accepts control clients on one thread and gives each accepted one a Connection whose own thread
 * answers a single request through UnitServer::control. The accepting thread alone touches the
 * client list, so the list needs no lock; the atomic flags stopping and done are what cross
 * between threads. startControl sets control_ only once the accepting thread has started, and
 * stopControl takes the same steps back.
 */
#include "control_channel.h"

#include <cstring>
#include <filesystem>

#include "brevonix/protocol/names.h"
#include "control_client.h"

namespace brvx::sim {

using platform::SeqpacketSocket;

namespace {

// One control client: one request within the deadline, one reply.
void AnswerControlClient(UnitServer& server, SeqpacketSocket& client) {
    std::vector<char> request(4096);
    if (!client.waitReadable(UnitServer::kControlDeadlineMs)) return;
    bool truncated = false;
    long got = client.receive(request.data(), request.size(), &truncated);
    if (got <= 0) return;
    std::string reply =
        truncated ? "error: request too long\n"
                  : server.control(std::string(request.data(), static_cast<std::size_t>(got)));
    client.send(reply.data(), reply.size());
}

}  // namespace

bool UnitServer::startControl() {
    auto channel = std::make_unique<ControlChannel>();
    channel->path = namespace_ + "/" + protocol::kControlSocketName;
    channel->listener = SeqpacketSocket::listen(channel->path);
    if (!channel->listener) return false;
    // The thread works through a raw pointer because channel is moved into control_ below; the
    // move leaves the object itself in place.
    ControlChannel* raw = channel.get();
    channel->thread = platform::Thread::start([this, raw] {
        while (!raw->stopping) {
            auto socket = raw->listener->accept(-1);
            // Reaping comes before the count, so clients that have finished take up no place under
            // kMaxControlClients.
            ReapFinished(raw->clients);
            if (!socket) continue;
            if (raw->clients.size() >= kMaxControlClients) {  // refused, and told so
                socket->send(kControlBusyReply, std::strlen(kControlBusyReply));
                continue;
            }
            auto client = std::make_unique<Connection>();
            Connection* served = client.get();
            served->socket = std::move(socket);
            served->thread = platform::Thread::start([this, served] {
                AnswerControlClient(*this, *served->socket);
                served->done = true;
            });
            // Only a Connection with a thread enters the list: ReapFinished and the loops below
            // call join on it unchecked.
            if (served->thread) raw->clients.push_back(std::move(client));
        }
        // All sockets are shut down before the first join, so the remaining clients wind up side
        // by side and not one after another.
        for (auto& client : raw->clients) client->socket->shutdown();
        for (auto& client : raw->clients) client->thread->join();
    });
    if (!channel->thread) return false;
    control_ = std::move(channel);
    return true;
}

void UnitServer::stopControl() {
    if (!control_) return;
    control_->stopping = true;
    control_->listener->shutdown();  // wakes the accepting thread, which then sees the flag
    // The thread uses the channel until it returns, so the join must come before the reset.
    control_->thread->join();
    std::error_code ignored;
    std::filesystem::remove(control_->path, ignored);
    control_.reset();
}

}  // namespace brvx::sim
