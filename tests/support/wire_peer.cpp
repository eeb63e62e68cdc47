/*
 * Plays the unit's side of a SOCK_SEQPACKET socket. One thread accepts connections and starts a
 * serve() thread for each, which reads a command and its outgoing data, logs them, asks the
 * responder for a Reply and acts it out. mutex_ guards the log, the responder, the connection
 * lists and answering_; changed_ wakes the two wait methods. Shutdown runs in a fixed order:
 * acceptor first, then the workers, then the descriptors.
 */
#include "wire_peer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace brvx::test {

std::string testNamespace() {
    const char* ns = std::getenv("BREVONIX_NAMESPACE");
    if (!ns) throw std::runtime_error("tests run under run-in-namespace.sh");
    // The result is ignored, so a directory that already exists is simply used.
    mkdir(ns, 0700);
    return ns;
}

WirePeer::WirePeer(unsigned device) {
    path_ = testNamespace() + "/BrevonixDevice" + std::to_string(device);
    listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    // A socket file left by an earlier peer would make bind() fail with EADDRINUSE.
    unlink(path_.c_str());
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listenFd_, 64) != 0)
        throw std::runtime_error("cannot serve " + path_);
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    // A default Reply means status 0, value 0 and zeros for requested data, so a test scripts only
    // what differs. It is set before the acceptor starts, as a client may connect at once.
    respond([](const RecordedExchange&) { return Reply{}; });
    acceptor_ = std::thread([this] { acceptLoop(); });
}

WirePeer::~WirePeer() {
    stopping_ = true;
    std::uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
    // Once the acceptor is joined, connections_ and workers_ no longer grow, so the loops below
    // cover them completely.
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        // Shutdown wakes workers blocked in recv(). The lock is released before the joins because
        // a worker takes mutex_ on its way out.
        for (int fd : connections_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& worker : workers_) worker.join();
    // Closed only after the workers have ended; an earlier close could let the number be reused
    // while a worker still reads from it.
    for (int fd : connections_) close(fd);
    close(listenFd_);
    close(wakeFd_);
    unlink(path_.c_str());
}

void WirePeer::respond(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

std::vector<RecordedExchange> WirePeer::exchanges() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<std::uint8_t> WirePeer::opcodes() const {
    std::vector<std::uint8_t> result;
    // exchanges() locks and returns a copy, so this method must not hold the non-recursive mutex_
    // itself.
    for (const auto& exchange : exchanges()) result.push_back(exchange.opcode());
    return result;
}

void WirePeer::clear() {
    std::lock_guard lock(mutex_);
    // Only the log is emptied: the counters and each connection's exchange numbers run on.
    log_.clear();
}

bool WirePeer::waitClosed(int n, int timeoutMs) const {
    std::unique_lock lock(mutex_);
    // closed_ rises whenever serve() ends, also when the script broke the connection, and counts
    // from construction.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return closed_.load() >= n; });
}

bool WirePeer::waitQuiet(int timeoutMs) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return answering_ == 0; });
}

void WirePeer::acceptLoop() {
    while (!stopping_) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // wakeFd_ is never read, so it stays readable once written; the loop condition then sees
        // stopping_ and ends the thread.
        if (poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN)) continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        connections_.push_back(fd);
        ++accepted_;
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void WirePeer::serve(int fd) {
    std::vector<std::uint8_t> message(65536);
    auto sendAll = [fd](const std::uint8_t* data, std::size_t length) {
        while (length > 0) {
            std::size_t chunk = std::min<std::size_t>(length, 65536);
            // A peer that has gone yields an error here instead of a SIGPIPE that would end the
            // test process.
            if (send(fd, data, chunk, MSG_NOSIGNAL) != static_cast<ssize_t>(chunk)) return false;
            data += chunk;
            length -= chunk;
        }
        return true;
    };
    // Counts this connection as answering from a command until its answer is sent (or given up).
    struct Answering {
        WirePeer& peer;
        bool counted = true;
        explicit Answering(WirePeer& owner) : peer(owner) {
            std::lock_guard lock(peer.mutex_);
            ++peer.answering_;
        }
        void done() {
            if (!counted) return;
            counted = false;
            {
                std::lock_guard lock(peer.mutex_);
                --peer.answering_;
            }
            peer.changed_.notify_all();
        }
        // Covers the paths that leave the loop early; the counted flag keeps an explicit done()
        // from being subtracted twice.
        ~Answering() { done(); }
    };
    std::uint32_t commands = 0;
    for (;;) {
        ssize_t got = recv(fd, message.data(), message.size(), 0);
        // A closed connection (0), an error (-1) or a message of another size ends the service.
        if (got != 24) break;
        Answering answering(*this);
        RecordedExchange exchange;
        std::memcpy(exchange.command.data(), message.data(), 24);
        exchange.number = ++commands;
        // active_ spans the connections, so a previous value other than 0 means another one is in
        // mid-exchange.
        if (active_.fetch_add(1) != 0) ++interleavings_;
        std::uint32_t length = exchange.dataLength();
        bool fromUnit = (exchange.command[12] & 0x80) != 0;
        bool broken = false;
        // Large data comes in several messages: 1 MiB sent in 64 KiB pieces takes 16 rounds. If
        // the client leaves midway, the partial data is still logged but not answered.
        while (!fromUnit && exchange.dataOut.size() < length) {
            ssize_t part = recv(fd, message.data(), message.size(), 0);
            if (part <= 0) {
                broken = true;
                break;
            }
            exchange.dataOut.insert(exchange.dataOut.end(), message.begin(),
                                    message.begin() + part);
        }
        Reply reply;
        Responder responder;
        {
            std::lock_guard lock(mutex_);
            log_.push_back(exchange);
            // Logged before answering, so a client holding its status finds the exchange in
            // exchanges(). The responder is copied and called without the lock, so it may itself
            // call exchanges() or respond().
            responder = responder_;
        }
        if (!broken) reply = responder(exchange);
        bool sentAll = true;
        for (const auto& stray : reply.sentFirst)
            sentAll = sentAll && sendAll(stray.data(), stray.size());
        if (!sentAll) {
            active_.fetch_sub(1);
            break;
        }
        if (reply.strayEveryMs > 0) {
            // Given up before the stream starts, so that it neither counts as an overlap nor holds
            // up waitQuiet().
            active_.fetch_sub(1);
            answering.done();
            Block stray =
                NumberedStatus(reply.wrongAhead ? exchange.number + 1 : exchange.number - 1);
            pollfd client{fd, POLLIN, 0};
            // poll() doubles as the pacing timer: 0 means the interval passed quietly, anything
            // else that the client hung up or sent something.
            for (int sent = 0; sent < reply.strayCount; ++sent) {
                if (send(fd, stray.data(), stray.size(), MSG_NOSIGNAL) != 24 ||
                    poll(&client, 1, reply.strayEveryMs) != 0) {
                    ++strayStreamsCutShort_;
                    break;
                }
            }
            while (recv(fd, message.data(), message.size(), 0) > 0) {  // silent until it goes
            }
            break;
        }
        if (reply.silent) {  // until the client gives up and closes
            active_.fetch_sub(1);
            answering.done();
            while (recv(fd, message.data(), message.size(), 0) > 0) {
            }
            break;
        }
        // BeforeStatus breaks here only when no data is due from the unit; otherwise the data goes
        // out first and the break follows it.
        if (broken || reply.breakAt == Reply::Break::BeforeData ||
            (reply.breakAt == Reply::Break::BeforeStatus && !(fromUnit && length > 0))) {
            active_.fetch_sub(1);
            break;
        }
        if (fromUnit && length > 0) {
            // Cuts or zero-pads the scripted data to the announced length: 3 bytes scripted for a
            // length of 8 gain 5 zeros.
            reply.dataIn.resize(length + reply.extraDataBytes);
            if (!sendAll(reply.dataIn.data(), reply.dataIn.size())) {
                active_.fetch_sub(1);
                break;
            }
            if (reply.breakAt == Reply::Break::BeforeStatus) {
                active_.fetch_sub(1);
                break;
            }
        }
        Block status{};
        if (reply.statusBlock) {
            status = *reply.statusBlock;
        } else {
            std::memcpy(status.data(), "BRVS", 4);
            status[12] = reply.status;
            status[16] = reply.value;
        }
        if (reply.numbered && !reply.statusBlock)
            status = NumberedStatus(exchange.number, reply.status, reply.value);
        // Lowered before the status is sent: on receiving it a client may let the next one start,
        // whose command would otherwise count as an interleaving.
        active_.fetch_sub(1);
        if (!sendAll(status.data(), std::min(reply.statusLength, status.size()))) break;
        if (reply.extraStatus && !sendAll(status.data(), status.size())) break;
    }
    // Only shut down, not closed, because the descriptor stays in connections_ for the destructor
    // to close.
    shutdown(fd, SHUT_RDWR);
    {
        std::lock_guard lock(mutex_);
        // Changed under mutex_ so that waitClosed() cannot miss the signal between its check and
        // its sleep.
        ++closed_;
    }
    changed_.notify_all();
}

Block NumberedStatus(std::uint32_t number, std::uint8_t status, std::uint8_t value) {
    Block block{};
    std::memcpy(block.data(), "BRVS", 4);
    // Most significant byte first: 258 becomes 0, 0, 1, 2 in bytes 8 to 11.
    for (int i = 0; i < 4; ++i) block[8 + i] = static_cast<std::uint8_t>(number >> (8 * (3 - i)));
    block[12] = status;
    block[15] = 0x01;
    block[16] = value;
    std::memcpy(block.data() + 20, "BRVN", 4);
    return block;
}

}  // namespace brvx::test
