// An event record posted to a queue and read through its descriptor, against a bare ring.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "brevonix/platform/clock.h"
#include "brevonix/platform/window.h"
#include "brevonix_events.h"
#include "perf_rows.h"

namespace brvx::perf {

using bench::Summarise;
using platform::MonotonicMicros;

namespace {

// The bare hand-off the event queue is measured against: a ring under a mutex, with an eventfd
// that is readable while the ring holds records, between the same two threads.
class BareHandOff {
  public:
    explicit BareHandOff(std::size_t capacity) : ring_(capacity), wake_(eventfd(0, EFD_NONBLOCK)) {}
    ~BareHandOff() { close(wake_); }
    void post(std::uint32_t message, std::int64_t value) {
        std::lock_guard lock(mutex_);
        brvx_event& slot = ring_[(head_ + count_) % ring_.size()];
        slot = brvx_event{message, 0, 0, value, ++sequence_, 0};
        if (count_++ == 0) {
            std::uint64_t one = 1;
            (void)!write(wake_, &one, sizeof one);
        }
    }
    int read(brvx_event* out, std::size_t max) {
        pollfd readable{wake_, POLLIN, 0};
        poll(&readable, 1, -1);
        std::lock_guard lock(mutex_);
        std::size_t n = std::min(max, count_);
        for (std::size_t i = 0; i < n; ++i) out[i] = ring_[(head_ + i) % ring_.size()];
        head_ = (head_ + n) % ring_.size();
        count_ -= n;
        if (n > 0 && count_ == 0) {
            std::uint64_t drained;
            (void)!::read(wake_, &drained, sizeof drained);
        }
        return static_cast<int>(n);
    }

  private:
    std::mutex mutex_;
    std::vector<brvx_event> ring_;
    std::size_t head_ = 0, count_ = 0;
    std::uint64_t sequence_ = 0;
    int wake_;
};

// Microseconds per record handed from one thread to another, one at a time as trigger events come:
// the poster posts a record and waits until the reader, woken through the descriptor, has read
// it. The acknowledgement costs both sides of a row the same.
template <typename Post, typename Read>
double HandOffMicros(int count, Post post, Read read) {
    int consumed = eventfd(0, 0);
    std::thread reader([&] {
        brvx_event batch[8];
        std::uint64_t one = 1;
        for (int got = 0; got < count;) {
            int n = read(batch, 8);
            got += n;
            for (int i = 0; i < n; ++i) (void)!write(consumed, &one, sizeof one);
        }
    });
    std::uint64_t start = MonotonicMicros();
    for (int i = 0; i < count; ++i) {
        post(i);
        std::uint64_t acknowledged;
        (void)!::read(consumed, &acknowledged, sizeof acknowledged);
    }
    double micros = double(MonotonicMicros() - start) / count;
    reader.join();
    close(consumed);
    return micros;
}

}  // namespace

void EventQueueRows(int rounds, bool quick) {
    const int n = quick ? 500 : 3000;
    brvx_event_queue* queue = brvx_event_queue_new(static_cast<std::uint32_t>(n));
    auto window = brvx_event_queue_window(queue);
    auto readQueue = [&](brvx_event* batch, int max) {
        pollfd readable{brvx_event_queue_fd(queue), POLLIN, 0};
        poll(&readable, 1, -1);
        return brvx_event_queue_read(queue, batch, static_cast<std::uint32_t>(max), 0);
    };
    std::vector<double> ours, bare;
    auto ratios = RatioRounds(
        rounds,
        [&] {
            ours.push_back(HandOffMicros(
                n, [&](int i) { brvx::platform::PostMessage(window, 0x2000, 0, i); }, readQueue));
            return ours.back();
        },
        [&] {
            BareHandOff handOff(static_cast<std::size_t>(n));
            bare.push_back(HandOffMicros(
                n, [&](int i) { handOff.post(0x2000, i); },
                [&](brvx_event* batch, int max) {
                    return handOff.read(batch, static_cast<std::size_t>(max));
                }));
            return bare.back();
        });
    Row row{"event record posted to a queue, read through its descriptor",
            "bare eventfd-signalled ring, same two threads", "at most 1.3x", Summarise(ratios)};
    row.met = row.ratio.median <= 1.3;
    row.detail = Versus(Summarise(ours).median, Summarise(bare).median, " per record");
    Report(row);

    brvx_event drain[64];
    while (brvx_event_queue_read(queue, drain, 64, 0) > 0) {
    }
    ReportAllocations("heap allocations per event posted", "events",
                      [&](int i) { brvx::platform::PostMessage(window, 0x2000, 0, i); });
    brvx_event_queue_free(queue);
}

}  // namespace brvx::perf
