// The floor the event rows are measured against: a bare client of one unit that hands the unit an
// eventfd as its notice descriptor, sleeps on it, and on each notice makes the same two round trips
// as the library's event thread (the trigger status, then the data byte of each flagged port) and
// posts each hit, stamped on the monotonic clock, to a bare ring with an eventfd. Given a shared
// lock, it makes each exchange under that lock, as the library makes each exchange with a unit
// under the unit's mutex, which every process shares, so that exchanges of several processes with
// one unit never interleave.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brevonix/platform/clock.h"
#include "brevonix/platform/seqpacket.h"
#include "brevonix/protocol/blocks.h"
#include "brevonix/protocol/opcodes.h"

namespace brvx::bench {

// A process-shared mutex in a file, mapped by every process that opens the file.
class SharedLock {
  public:
    // Creates the file and its mutex (create) or maps one made before.
    SharedLock(const std::string& path, bool create) {
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0600);
        if (fd < 0 || (create && ftruncate(fd, sizeof(pthread_mutex_t)) != 0))
            throw std::runtime_error("no lock file " + path);
        void* address =
            mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (address == MAP_FAILED) throw std::runtime_error("cannot map " + path);
        mutex_ = static_cast<pthread_mutex_t*>(address);
        if (!create) return;
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        pthread_mutex_init(mutex_, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~SharedLock() { munmap(mutex_, sizeof(pthread_mutex_t)); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;
    void lock() { pthread_mutex_lock(mutex_); }
    void unlock() { pthread_mutex_unlock(mutex_); }

  private:
    pthread_mutex_t* mutex_ = nullptr;
};

class BareNoticeClient {
  public:
    struct Hit {
        std::uint8_t data;
        std::uint64_t postedMicros;
    };

    // Connects, sets the condition "any change of port 0" with the notice descriptor handed over
    // on that command, and starts the waiting thread.
    explicit BareNoticeClient(const std::string& path, SharedLock* lock = nullptr)
        : lock_(lock),
          socket_(platform::SeqpacketSocket::connect(path)),
          notice_(eventfd(0, EFD_CLOEXEC)),
          stop_(eventfd(0, EFD_CLOEXEC)),
          ready_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (!socket_ || notice_ < 0 || stop_ < 0 || ready_ < 0)
            throw std::runtime_error("cannot reach " + path);
        protocol::Block condition = Command(protocol::OP_SET_TRG_COND);
        condition[protocol::parameters::kParamPort] = 0;
        condition[protocol::parameters::kParamTriggerMode] = 1;  // any change
        condition[protocol::parameters::kParamTriggerMask] = 0xFF;
        exchange(condition, notice_);
        thread_ = std::thread([this] { run(); });
    }
    ~BareNoticeClient() {
        std::uint64_t one = 1;
        if (write(stop_, &one, sizeof one) < 0) {
        }
        thread_.join();
        for (int fd : {notice_, stop_, ready_}) close(fd);
    }
    BareNoticeClient(const BareNoticeClient&) = delete;
    BareNoticeClient& operator=(const BareNoticeClient&) = delete;

    // The ring's descriptor: readable while the ring holds hits.
    int ringFd() const { return ready_; }
    // Takes every hit in the ring.
    std::vector<Hit> take() {
        std::uint64_t count;
        if (read(ready_, &count, sizeof count) < 0) {
        }
        std::lock_guard lock(mutex_);
        std::vector<Hit> hits;
        hits.swap(ring_);
        return hits;
    }

  private:
    static protocol::Block Command(std::uint8_t opcode) {
        protocol::Block block{};
        std::copy_n(protocol::kCommandSignature, 4, block.begin());
        block[protocol::kOpcodeOffset] = opcode;
        return block;
    }
    // One exchange without a data phase; the status block's value byte.
    std::uint8_t exchange(const protocol::Block& block, int passed = -1) {
        if (lock_) lock_->lock();
        socket_->send(block.data(), block.size(), passed);
        protocol::Block status{};
        socket_->receive(status.data(), status.size());
        if (lock_) lock_->unlock();
        return status[protocol::kValueOffset];
    }
    void run() {
        pollfd waits[2] = {{notice_, POLLIN, 0}, {stop_, POLLIN, 0}};
        for (;;) {
            if (poll(waits, 2, -1) < 0 || waits[1].revents) return;
            std::uint64_t count;
            if (read(notice_, &count, sizeof count) < 0) return;
            std::uint8_t flagged = exchange(Command(protocol::OP_GET_TRG_STATUS));
            for (unsigned port = 0; port < 8; ++port) {
                if (!(flagged & (1u << port))) continue;
                protocol::Block fetch = Command(protocol::OP_GET_PORT_EVENT);
                fetch[protocol::parameters::kParamPort] = static_cast<std::uint8_t>(port);
                Hit hit{exchange(fetch), 0};
                hit.postedMicros = platform::MonotonicMicros();
                std::lock_guard lock(mutex_);
                ring_.push_back(hit);
                std::uint64_t one = 1;
                if (write(ready_, &one, sizeof one) < 0) return;
            }
        }
    }

    SharedLock* lock_;
    std::unique_ptr<platform::SeqpacketSocket> socket_;
    int notice_, stop_, ready_;
    std::mutex mutex_;
    std::vector<Hit> ring_;
    std::thread thread_;
};

}  // namespace brvx::bench
