// The performance table: every row a ratio measured side by side in one run, against simulated
// units served in this process. Rounds of the two sides alternate, so that the machine's drift
// falls on both; each row reports the median over the rounds and their spread.
//   brevonix-perf [--quick]
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <QApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "bare_notice_client.h"
#include "bench_support.h"
#include "brevonix.h"
#include "brevonix/platform/clock.h"
#include "brevonix/platform/object_namespace.h"
#include "brevonix/platform/seqpacket.h"
#include "brevonix/platform/window.h"
#include "brevonix/protocol/names.h"
#include "brevonix_events.h"
#include "log_pane.h"
#include "log_view.h"
#include "test_dialog.h"
#include "unit_server.h"

namespace {

using brvx::bench::AllowEveryCore;
using brvx::bench::KeepOnCores;
using brvx::bench::MicrosPerOp;
using brvx::bench::Spread;
using brvx::bench::Summarise;
using brvx::platform::MonotonicMicros;
using brvx::platform::SeqpacketSocket;

struct Row {
    Row(std::string rowName, std::string measuredAgainst, std::string rowGoal, Spread rowRatio,
        std::string rowUnit = "x")
        : name(std::move(rowName)),
          against(std::move(measuredAgainst)),
          goal(std::move(rowGoal)),
          ratio(rowRatio),
          unit(std::move(rowUnit)) {}
    std::string name, against, goal;
    Spread ratio;
    std::string unit;
    bool met = false;
    std::string detail;
};

std::vector<Row> rows;

// "a us vs b us", the two medians a row compares.
std::string Versus(double a, double b, const char* suffix = "") {
    char text[96];
    std::snprintf(text, sizeof text, "%.1f us vs %.1f us%s", a, b, suffix);
    return text;
}

void Print(const Row& row) {
    std::printf("| %-58s | %-44s | %7.2f%s | %5.2f-%-5.2f | %-22s | %-4s | %s\n", row.name.c_str(),
                row.against.c_str(), row.ratio.median, row.unit.c_str(), row.ratio.low,
                row.ratio.high, row.goal.c_str(), row.met ? "met" : "MISS", row.detail.c_str());
    std::fflush(stdout);
}

void Report(const Row& row) {
    rows.push_back(row);
    Print(row);
}

// The heap allocations this thread makes in 1000 calls of body(i); the goal is none.
template <typename Body>
void ReportAllocations(const char* name, const char* what, Body body) {
    long allocations = brvx::test::countAllocations([&] {
        for (int i = 0; i < 1000; ++i) body(i);
    });
    Row row{name, "-", "0", {double(allocations) / 1000, 0, 0}, " "};
    row.met = allocations == 0;
    row.detail = std::to_string(allocations) + " in 1000 " + what;
    Report(row);
}

// Alternates rounds of a and b; returns the per-round ratios of their times (a over b).
std::vector<double> RatioRounds(int rounds, const std::function<double()>& a,
                                const std::function<double()>& b) {
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        double first = a();
        double second = b();
        ratios.push_back(first / second);
    }
    return ratios;
}

class BareClient {
  public:
    explicit BareClient(const std::string& path) : socket_(SeqpacketSocket::connect(path)) {
        if (!socket_) throw std::runtime_error("cannot reach " + path);
    }
    // One exchange by hand: block, data phase, status block.
    void exchange(std::uint8_t opcode, std::uint32_t length = 0, std::uint8_t flags = 0,
                  unsigned char* data = nullptr) {
        unsigned char block[24] = {'B', 'R', 'V', 'C'};
        for (int i = 0; i < 4; ++i)
            block[8 + i] = static_cast<unsigned char>(length >> (24 - 8 * i));
        block[12] = flags;
        block[14] = opcode;
        socket_->send(block, 24);
        for (std::uint32_t done = 0; done < length;) {
            std::uint32_t chunk = std::min<std::uint32_t>(65536, length - done);
            if (flags & 0x80)
                done += static_cast<std::uint32_t>(socket_->receive(data + done, length - done));
            else if (socket_->send(data + done, chunk))
                done += chunk;
        }
        unsigned char status[24];
        socket_->receive(status, 24);
    }

  private:
    std::unique_ptr<SeqpacketSocket> socket_;
};

// A raw connection to a device file, to price the ways of telling a reply from a message that was
// already waiting: a peek before each command, or kernel time stamps with the wall clock's offset
// from the monotonic clock read at the start of each exchange (as the library does).
class StalenessClient {
  public:
    enum class Check { None, Peek, Stamps };
    StalenessClient(const std::string& path, Check check) : check_(check) {
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        int on = 1;
        if (check == Check::Stamps) setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot reach " + path);
    }
    ~StalenessClient() { close(fd_); }
    StalenessClient(const StalenessClient&) = delete;
    StalenessClient& operator=(const StalenessClient&) = delete;

    void exchange() {
        unsigned char block[24] = {'B', 'R', 'V', 'C'};
        block[14] = 0x20;
        std::int64_t startNs = 0;
        if (check_ == Check::Peek) {
            unsigned char byte;
            if (recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) ++waiting;
        } else if (check_ == Check::Stamps) {
            timespec monotonic{}, wall{}, again{};
            clock_gettime(CLOCK_MONOTONIC, &monotonic);
            clock_gettime(CLOCK_REALTIME, &wall);
            clock_gettime(CLOCK_MONOTONIC, &again);
            startNs = wall.tv_sec * 1'000'000'000LL + wall.tv_nsec;
        }
        send(fd_, block, sizeof block, MSG_NOSIGNAL);
        unsigned char status[24];
        iovec part{status, sizeof status};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = check_ == Check::Stamps ? sizeof control : 0;
        recvmsg(fd_, &message, 0);
        if (check_ != Check::Stamps) return;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            if (stamp.tv_sec * 1'000'000'000LL + stamp.tv_nsec < startNs) ++waiting;
        }
    }
    long waiting = 0;  // so that the checks cannot be optimised away

  private:
    Check check_;
    int fd_ = -1;
};

double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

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

// Runs a program to its end with its output discarded; microseconds it took.
double RunProcessMicros(const std::vector<std::string>& words) {
    std::uint64_t start = MonotonicMicros();
    pid_t child = brvx::bench::Spawn(words);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(words[0] + " failed");
    return double(MonotonicMicros() - start);
}

std::string ProgramDirectory() {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    return self.substr(0, self.rfind('/'));
}

// The tool's `get` as a whole process against the smallest program that does the same.
void ToolProcessRow(int rounds, bool quick) {
    std::string dir = ProgramDirectory();
    const int n = quick ? 5 : 20;
    std::vector<double> tool, minimal;
    auto ratios = RatioRounds(
        rounds,
        [&] {
            double total = 0;
            for (int i = 0; i < n; ++i)
                total += RunProcessMicros({dir + "/brevonix", "get", "0", "PA"});
            tool.push_back(total / n);
            return tool.back();
        },
        [&] {
            double total = 0;
            for (int i = 0; i < n; ++i) total += RunProcessMicros({dir + "/read_port_once"});
            minimal.push_back(total / n);
            return minimal.back();
        });
    Row row{"`brevonix get 0 PA` as a whole process", "a minimal C program reading the same port",
            "at most 1.5x", Summarise(ratios)};
    row.met = row.ratio.median <= 1.5;
    row.detail = Versus(Summarise(tool).median, Summarise(minimal).median, " per run");
    Report(row);
}

// What every row gets: the run's size and the units served for it.
struct Setup {
    int rounds;
    bool quick;
    std::string dir;
    brvx::sim::SteadyClock& clock;
    brvx::sim::UnitServer& units;        // units 2 to 15, on threads free to use every core
    brvx::sim::UnitServer& pinnedUnits;  // units 0 and 1, their threads on core 0

    std::string path(unsigned n) const { return dir + "/" + brvx::protocol::DeviceFileName(n); }
};

// One-byte query.
// What each way of finding a message that was already waiting costs a bare round trip.
void StalenessRows(const Setup& setup, int n) {
    using Check = StalenessClient::Check;
    StalenessClient plain(setup.path(0), Check::None);
    for (auto [check, name] :
         {std::pair{Check::Peek, "a non-blocking peek before each command"},
          std::pair{Check::Stamps, "kernel time stamps, wall clock checked by the monotonic"}}) {
        StalenessClient checked(setup.path(0), check);
        std::vector<double> with, without;
        auto ratios = RatioRounds(
            setup.rounds,
            [&] {
                with.push_back(MicrosPerOp(n, [&] { checked.exchange(); }));
                return with.back();
            },
            [&] {
                without.push_back(MicrosPerOp(n, [&] { plain.exchange(); }));
                return without.back();
            });
        Row row{std::string("bare round trip with ") + name, "bare SEQPACKET round trip",
                "(reported)", Summarise(ratios)};
        row.met = true;
        row.detail = Versus(Summarise(with).median, Summarise(without).median);
        Report(row);
    }
}

void QueryRows(const Setup& setup) {
    std::uint16_t device = 0;
    BrvxCreate(&device, nullptr, 0);
    BareClient bare(setup.path(0));
    std::uint8_t value;
    const int n = setup.quick ? 300 : 1000;
    std::vector<double> lib, raw;
    auto ratios = RatioRounds(
        setup.rounds,
        [&] {
            lib.push_back(MicrosPerOp(n, [&] { BrvxInPort(0, 1, &value); }));
            return lib.back();
        },
        [&] {
            raw.push_back(MicrosPerOp(n, [&] { bare.exchange(0x20); }));
            return raw.back();
        });
    Row row{"one-byte query through the library (BrvxInPort)",
            "bare SEQPACKET round trip, same driver", "at most 1.10x", Summarise(ratios)};
    row.met = row.ratio.median <= 1.10;
    row.detail = Versus(Summarise(lib).median, Summarise(raw).median);
    Report(row);

    // The driver's own cost: its answer to the same query against an echo of the block.
    std::string echoPath = setup.dir + "/echo-bench";
    auto echoListener = SeqpacketSocket::listen(echoPath);
    std::atomic<bool> echoing{true};
    std::thread echo([&] {
        auto peer = echoListener->accept(5000);
        unsigned char block[24];
        while (peer && echoing && peer->receive(block, 24) == 24) peer->send(block, 24);
    });
    auto echoClient = SeqpacketSocket::connect(echoPath);
    unsigned char block[24] = {'B', 'R', 'V', 'C'};
    std::vector<double> driverTimes, echoTimes;
    auto driverRatios = RatioRounds(
        setup.rounds,
        [&] {
            driverTimes.push_back(MicrosPerOp(n, [&] { bare.exchange(0x20); }));
            return driverTimes.back();
        },
        [&] {
            echoTimes.push_back(MicrosPerOp(n, [&] {
                echoClient->send(block, 24);
                echoClient->receive(block, 24);
            }));
            return echoTimes.back();
        });
    echoing = false;
    echoClient.reset();
    echo.join();
    Row driverRow{"the driver's answer to a one-byte query", "bare SEQPACKET echo of the block",
                  "(reported)", Summarise(driverRatios)};
    driverRow.met = true;
    driverRow.detail = Versus(Summarise(driverTimes).median, Summarise(echoTimes).median);
    Report(driverRow);

    StalenessRows(setup, n);
    ReportAllocations("heap allocations per exchange", "exchanges",
                      [&](int) { BrvxInPort(0, 1, &value); });
    BrvxClose(0);
}

// Buffer throughput.
void BufferRows(const Setup& setup) {
    for (std::uint32_t size : {64u << 10, 1u << 20}) {
        std::uint16_t device = 1;
        BrvxCreate(&device, nullptr, 0);
        BareClient bare(setup.path(1));
        std::vector<unsigned char> buffer(size, 0x5A);
        const int n = size > (64u << 10) ? (setup.quick ? 5 : 20) : (setup.quick ? 40 : 150);
        for (bool read : {true, false}) {
            auto ratios = RatioRounds(
                setup.rounds,
                [&] {  // bare time over library time: a throughput ratio
                    return MicrosPerOp(n, [&] {
                        bare.exchange(read ? 0x3C : 0x3B, size, read ? 0x80 : 0, buffer.data());
                    });
                },
                [&] {
                    return MicrosPerOp(n, [&] {
                        if (read)
                            brvx_read_buff(1, 0, size, buffer.data(), 0);
                        else
                            brvx_write_buff(1, 0, size, buffer.data(), 0);
                    });
                });
            Row row{std::string(read ? "brvx_read_buff" : "brvx_write_buff") + " at " +
                        (size == (1u << 20) ? "1 MiB" : "64 KiB") + " (throughput)",
                    "bare socket transfer of the same size", "at least 0.90x", Summarise(ratios)};
            row.met = row.ratio.median >= 0.90;
            Report(row);
        }
        BrvxClose(1);
    }
}

// Two threads on two units against one thread on one unit. Each unit's client and driver
// threads share a core of their own, so the row shows whether units run in parallel rather
// than where the scheduler happened to wake a thread.
void ParallelUnitsRow(const Setup& setup) {
    if (sysconf(_SC_NPROCESSORS_ONLN) >= 2) {
        KeepOnCores({0});
        brvx::sim::UnitServer first(setup.dir, setup.clock);
        KeepOnCores({1});
        brvx::sim::UnitServer second(setup.dir, setup.clock);
        AllowEveryCore();
        setup.units.unplug(2);
        setup.units.unplug(3);
        KeepOnCores({0});
        first.plug(2);
        KeepOnCores({1});
        second.plug(3);
        AllowEveryCore();
        std::uint16_t a = 2, b = 3;
        BrvxCreate(&a, nullptr, 0);
        BrvxCreate(&b, nullptr, 0);
        const int millis = setup.quick ? 100 : 250;
        auto exchangesIn = [&](std::vector<std::uint16_t> devices) {
            std::atomic<bool> stop{false};
            std::atomic<long> done{0};
            std::vector<std::thread> threads;
            for (auto device : devices)
                threads.emplace_back([&, device] {
                    KeepOnCores({device == 2 ? 0 : 1});
                    std::uint8_t value;
                    long count = 0;
                    while (!stop) count += BrvxInPort(device, 0, &value);
                    done += count;
                });
            std::this_thread::sleep_for(std::chrono::milliseconds(millis));
            stop = true;
            for (auto& t : threads) t.join();
            return double(done.load());
        };
        auto ratios = RatioRounds(
            setup.rounds,
            [&] {
                return exchangesIn({2, 3});
            },
            [&] { return exchangesIn({2}); });
        Row row{"two threads on two units (exchanges per second)", "one thread on one unit",
                "at least 1.8x", Summarise(ratios)};
        row.met = row.ratio.median >= 1.8;
        row.detail = "each unit's client and driver threads on a core of their own";
        Report(row);
        BrvxClose(2);
        BrvxClose(3);
        first.unplug(2);
        second.unplug(3);
        setup.units.plug(2);
        setup.units.plug(3);
    }
}

// A set of latencies in ms: median, 99th percentile, least, how many.
struct Latencies {
    double median = 0, p99 = 0, least = 0;
    std::size_t count = 0;
};

Latencies SummariseLatencies(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values[static_cast<std::size_t>(0.99 * (values.size() - 1))],
            values.front(), values.size()};
}

// One opener of a unit through the library: an event queue, port 0 an input with a condition on
// any change, and the unit's filter at the interval code given (0: off).
class LibraryOpener {
  public:
    LibraryOpener(std::uint16_t device, std::uint8_t filterInterval)
        : device_(device), queue_(brvx_event_queue_new(64)) {
        std::uint16_t number = device;
        BrvxCreate(&number, brvx_event_queue_window(queue_), 0x2000);
        BrvxSetDirections(device, 0x01);
        BrvxSetFilter(device, filterInterval, 1);
        BrvxTrgCond alt{1, 0xFF, 0};
        BrvxSetTrgCond(device, 0, &alt);
    }
    ~LibraryOpener() {
        BrvxClose(device_);
        brvx_event_queue_free(queue_);
    }
    LibraryOpener(const LibraryOpener&) = delete;
    LibraryOpener& operator=(const LibraryOpener&) = delete;

    // From startMicros to the posting of the hit carrying value, in ms; -1 when none came.
    double latency(std::uint8_t value, std::uint64_t startMicros) {
        for (std::uint64_t giveUp = MonotonicMicros() + 200000; MonotonicMicros() < giveUp;) {
            brvx_event events[16];
            int n = brvx_event_queue_read(queue_, events, 16, 50);
            for (int i = 0; i < n; ++i)
                if (events[i].message == 0x2000 && events[i].lparam == value)
                    return (double(events[i].timestamp_ns) / 1000.0 - double(startMicros)) / 1000.0;
        }
        return -1;
    }

  private:
    std::uint16_t device_;
    brvx_event_queue* queue_;
};

// The same for the bare floor's ring.
double FloorLatency(brvx::bench::BareNoticeClient& floor, std::uint8_t value,
                    std::uint64_t startMicros) {
    for (std::uint64_t giveUp = MonotonicMicros() + 200000; MonotonicMicros() < giveUp;) {
        pollfd ready{floor.ringFd(), POLLIN, 0};
        if (poll(&ready, 1, 50) != 1) continue;
        for (auto hit : floor.take())
            if (hit.data == value) return (double(hit.postedMicros) - double(startMicros)) / 1000.0;
    }
    return -1;
}

void ReportLatency(const char* name, const char* against, const char* goal, const Latencies& got,
                   bool met, Spread shown, const char* unit) {
    Row row{name, against, goal, shown, unit};
    row.met = met && got.count > 0;
    char detail[128];
    std::snprintf(detail, sizeof detail, "median %.3f ms, p99 %.3f ms, least %.3f ms over %zu hits",
                  got.median, got.p99, got.least, got.count);
    row.detail = detail;
    Report(row);
}

// Input change at the unit to the posted message, hits taking turns on four units: the bare floor,
// the library with the filter off, with the filter at 1.26 ms, and polling a unit that gives no
// notices. Returns the floor's figures, which the eight-opener row is judged against.
Latencies EventLatencyRows(const Setup& setup) {
    const std::uint16_t bare = 7, off = 4, filtered = 6, polled = 8;
    const double interval = 1.26, poll = 10.0;
    setup.units.setReplyMarks(polled, false);
    std::uint16_t number = bare;
    BrvxCreate(&number, nullptr, 0);  // sets the directions of the floor's unit
    BrvxSetDirections(bare, 0x01);
    brvx::bench::BareNoticeClient floor(setup.path(bare));
    LibraryOpener withoutFilter(off, 0), withFilter(filtered, 1), polling(polled, 1);
    std::vector<double> times[4];
    const std::size_t hits = setup.quick ? 60 : 300;
    std::mt19937 random(4242);
    std::uniform_int_distribution<int> pause(1000, 11000);  // a random phase of a 10 ms poll
    for (std::size_t i = 0; i < hits; ++i) {
        auto value = static_cast<std::uint8_t>(i % 255 + 1);
        for (int k = 0; k < 4; ++k) {
            std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
            const std::uint16_t device[4] = {bare, off, filtered, polled};
            std::uint64_t start = MonotonicMicros();
            setup.units.driveInput(device[k], 0, value);
            LibraryOpener* opener[4] = {nullptr, &withoutFilter, &withFilter, &polling};
            double ms =
                k == 0 ? FloorLatency(floor, value, start) : opener[k]->latency(value, start);
            if (ms >= 0) times[k].push_back(ms);
        }
    }
    BrvxClose(bare);
    setup.units.setReplyMarks(polled, true);
    Latencies f = SummariseLatencies(times[0]), o = SummariseLatencies(times[1]),
              w = SummariseLatencies(times[2]), p = SummariseLatencies(times[3]);
    ReportLatency("bare floor: notice, status and data byte, eventfd ring (ms)", "-", "-", f, true,
                  {f.median, f.least, f.p99}, "ms");
    ReportLatency("input change to posted message, filter off", "bare floor (median; p99)",
                  "median <= 1.3x, p99 <= 2x", o,
                  o.median <= 1.3 * f.median && o.p99 <= 2 * f.p99 && o.count == hits,
                  {o.median / f.median, o.median / f.median, o.p99 / f.p99}, "x");
    ReportLatency("input change to posted message, filter 1.26 ms (ms)", "bare floor + 1.26 ms",
                  "median, p99 <= floor's + 1.26", w,
                  w.median <= f.median + interval && w.p99 <= f.p99 + interval && w.count == hits,
                  {w.median, w.least, w.p99}, "ms");
    ReportLatency(
        "polling fallback: unit without notices, filter 1.26 ms (ms)",
        "poll period 10 ms + filter interval 1.26 ms", "median <= 6.76, p99 <= 11.76", p,
        p.median <= poll / 2 + interval + 0.5 && p.p99 <= poll + interval + 0.5 && p.count == hits,
        {p.median, p.least, p.p99}, "ms");
    return f;
}

// A program started with pipes to its standard input and from its standard output.
struct PipedChild {
    pid_t pid = -1;
    int input = -1, output = -1;
    std::string pending;  // output read but not yet taken as lines
};

PipedChild SpawnPiped(const std::vector<std::string>& words) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    if (pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::vector<char*> argv;
    for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    PipedChild child;
    int failed = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    if (failed) throw std::runtime_error("cannot run " + words[0]);
    child.input = toChild[1];
    child.output = fromChild[0];
    return child;
}

// The child's next line within timeoutMs; empty when none came.
std::string ReadLine(PipedChild& child, int timeoutMs) {
    std::uint64_t deadline = MonotonicMicros() + std::uint64_t(timeoutMs) * 1000;
    for (;;) {
        auto end = child.pending.find('\n');
        if (end != std::string::npos) {
            std::string line = child.pending.substr(0, end);
            child.pending.erase(0, end + 1);
            return line;
        }
        std::uint64_t now = MonotonicMicros();
        if (now >= deadline) return {};
        pollfd readable{child.output, POLLIN, 0};
        if (poll(&readable, 1, static_cast<int>((deadline - now) / 1000) + 1) <= 0) return {};
        char buffer[512];
        ssize_t got = read(child.output, buffer, sizeof buffer);
        if (got <= 0) return {};
        child.pending.append(buffer, static_cast<std::size_t>(got));
    }
}

void StopChildren(std::vector<PipedChild>& children) {
    for (auto& child : children) {
        close(child.input);
        int status = 0;
        waitpid(child.pid, &status, 0);
        close(child.output);
    }
}

// The same latency with eight programs holding the unit open, each a process of its own with its
// event thread, the filter off: every one of them must get every hit within the one-opener goals
// against the bare floor measured in the same run.
void ManyOpenersLatencyRow(const Setup& setup, const Latencies& floor) {
    const unsigned device = 5;
    const int openerCount = 8;
    std::string program = ProgramDirectory() + "/event_listener";
    std::vector<PipedChild> children;
    for (int i = 0; i < openerCount; ++i)
        children.push_back(SpawnPiped({program, std::to_string(device)}));
    for (auto& child : children)
        if (ReadLine(child, 10000) != "ready") throw std::runtime_error("an opener did not start");
    // Each opener sets its own condition; the directions and the filter are the unit's: set
    // once, after every opening (an opening turns the filter off).
    std::uint16_t number = device;
    BrvxCreate(&number, nullptr, 0);
    BrvxSetDirections(device, 0x01);
    BrvxSetFilter(device, 0, 1);

    std::vector<std::vector<double>> latencies(openerCount);
    // More hits than the one-opener row: the row judges the worst of eight medians, and a median of
    // 300 uniform samples over a 10 ms poll still wanders by about 0.3 ms.
    const int hits = setup.quick ? 60 : 1000;
    // The next change comes a random time after the last opener reported, spread over three poll
    // periods, so that it falls at a random phase of every opener's poll (a spread shorter than a
    // period would favour some phases of the openers that report first).
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pause(1000, 31000);
    for (int i = 0; i < hits; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
        auto value = static_cast<std::uint8_t>(i + 1);
        std::uint64_t start = MonotonicMicros();
        setup.units.driveInput(device, 0, value);
        for (int k = 0; k < openerCount; ++k) {
            // Lines of an earlier hit that came after its time-out are skipped.
            for (std::string line; !(line = ReadLine(children[k], 200)).empty();) {
                unsigned data = 0;
                unsigned long long postedNs = 0;
                if (std::sscanf(line.c_str(), "%u %llu", &data, &postedNs) != 2 || data != value)
                    continue;
                latencies[k].push_back((double(postedNs) / 1000.0 - double(start)) / 1000.0);
                break;
            }
        }
    }
    BrvxClose(device);
    StopChildren(children);

    double worstMedian = 0, worstP99 = 0, bestMedian = 1e9, fastest = 1e9;
    std::size_t fewest = static_cast<std::size_t>(hits);
    for (auto& each : latencies) {
        fewest = std::min(fewest, each.size());
        if (each.empty()) continue;
        std::sort(each.begin(), each.end());
        double median = each[each.size() / 2];
        double p99 = each[static_cast<std::size_t>(0.99 * double(each.size() - 1))];
        worstMedian = std::max(worstMedian, median);
        bestMedian = std::min(bestMedian, median);
        worstP99 = std::max(worstP99, p99);
        fastest = std::min(fastest, each.front());
    }
    Row row{"input change to posted message, 8 openers in 8 processes, filter off",
            "bare floor (median; p99)",
            "every opener: median <= 1.3x, p99 <= 2x",
            {worstMedian / floor.median, fastest / floor.median, worstP99 / floor.p99}};
    row.met = fewest == static_cast<std::size_t>(hits) && floor.count > 0 &&
              worstMedian <= 1.3 * floor.median && worstP99 <= 2 * floor.p99;
    char detail[224];
    std::snprintf(detail, sizeof detail,
                  "worst opener: median %.2f ms, p99 %.2f ms; best median %.2f ms; %zu of %d "
                  "hits reached every opener (spread: least-worst p99 over the floor's)",
                  worstMedian, worstP99, bestMedian, fewest, hits);
    row.detail = detail;
    Report(row);
}

// CPU seconds a child process has used (user and system), from /proc.
double ChildCpuSeconds(pid_t pid) {
    FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!stat) return 0;
    char text[1024] = {};
    std::size_t got = std::fread(text, 1, sizeof text - 1, stat);
    std::fclose(stat);
    const char* rest = std::strrchr(text, ')');  // after the program's name
    unsigned long user = 0, system = 0;
    if (got == 0 || !rest ||
        std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
                    &system) != 2)
        return 0;
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

// The share of a core that sixteen units, each opened with an event thread by eight processes,
// cost over 10 s while nothing changes: the clients and this process, whose threads serve the
// units. Measured with notices, and for the polling fallback with units that give none.
void IdleRow(const Setup& setup) {
    const int millis = 10000;
    auto setMarks = [&](bool on) {
        for (unsigned n = 0; n < 16; ++n)
            (n < 2 ? setup.pinnedUnits : setup.units).setReplyMarks(n, on);
    };
    std::vector<std::string> words{ProgramDirectory() + "/event_listener"};
    for (unsigned n = 0; n < 16; ++n) words.push_back(std::to_string(n));
    for (bool notices : {true, false}) {
        setMarks(notices);
        std::vector<PipedChild> children;
        for (int p = 0; p < 8; ++p) children.push_back(SpawnPiped(words));
        for (auto& child : children)
            if (ReadLine(child, 10000) != "ready")
                throw std::runtime_error("an opener did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the openings settle
        auto clients = [&] {
            double used = 0;
            for (auto& child : children) used += ChildCpuSeconds(child.pid);
            return used;
        };
        double clientsBefore = clients(), driverBefore = CpuSeconds();
        std::uint64_t start = MonotonicMicros();
        std::this_thread::sleep_for(std::chrono::milliseconds(millis));
        double elapsed = double(MonotonicMicros() - start) / 1e6;
        double clientShare = (clients() - clientsBefore) / elapsed;
        double driverShare = (CpuSeconds() - driverBefore) / elapsed;
        StopChildren(children);
        double share = clientShare + driverShare;
        Row row{notices ? "idle CPU, 16 units with event threads in 8 processes (% of a core)"
                        : "idle CPU as above, polling fallback (% of a core)",
                "driver and clients over 10 s",
                notices ? "at most 1%" : "-",
                {100 * share, 100 * share, 100 * share},
                "%"};
        row.met = !notices || share <= 0.01;
        char detail[128];
        std::snprintf(detail, sizeof detail, "%s: clients %.2f%%, driver %.2f%%",
                      notices ? "units that notify" : "units without notices, 10 ms polls",
                      100 * clientShare, 100 * driverShare);
        row.detail = detail;
        Report(row);
    }
    setMarks(true);
}

// Console log append far into a long log, against a short one, batches alternating.
void ConsoleLogRow(const Setup& setup, char* programName) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    char* qtArgv[] = {programName, nullptr};
    QApplication application(qtArgc, qtArgv);
    console::CTestDlg shortLog, longLog;
    console::LogView* shortPane = shortLog.Item<console::LogView>(console::kLogPane);
    console::LogView* longPane = longLog.Item<console::LogView>(console::kLogPane);
    auto fill = [](console::LogView* pane, int lines) {
        console::logWindow = pane;
        for (int i = 0; i < lines; ++i) console::LogPrint("line %d\n", i);
    };
    fill(shortPane, 1000);
    fill(longPane, 100000);
    auto appendBatch = [](console::LogView* pane) {
        console::logWindow = pane;
        return MicrosPerOp(100,
                           [] { console::LogPrint("OnUserEvent wP:%08X lP:%08X\n", 2, 0xA5); });
    };
    std::vector<double> early, late;
    auto ratios = RatioRounds(
        setup.rounds,
        [&] {
            late.push_back(appendBatch(longPane));
            return late.back();
        },
        [&] {
            early.push_back(appendBatch(shortPane));
            return early.back();
        });
    Row row{"console log append at line 100,000", "append at line 1,000", "at most 1.5x",
            Summarise(ratios)};
    row.met = row.ratio.median <= 1.5;
    row.detail = Versus(Summarise(late).median, Summarise(early).median, " per line");
    Report(row);
    console::logWindow = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli{"BREVONIX performance table"};
    bool quick = false;
    cli.add_flag("--quick", quick, "Fewer rounds (for a smoke run)");
    std::string only;
    cli.add_option("--only", only,
                   "Only the rows of one group: query, events, tool, buffers, parallel, idle, "
                   "latency, openers or console");
    CLI11_PARSE(cli, argc, argv);
    auto runs = [&only](const char* group) { return only.empty() || only == group; };
    const int rounds = quick ? 5 : 21;

    auto dir = brvx::platform::ObjectNamespace();
    if (!dir) {
        std::fprintf(stderr, "brevonix-perf: no usable namespace (set BREVONIX_NAMESPACE)\n");
        return 1;
    }
    brvx::sim::SteadyClock clock;
    // The single-connection rows run with the client and the driver's threads on one core: on a
    // small virtual machine a wake-up across cores costs tens of microseconds and lands on one
    // connection or another by chance, which would swamp what the rows compare. The rows that
    // need parallelism run on units served by threads free to use every core.
    KeepOnCores({0});
    brvx::sim::UnitServer pinnedUnits(*dir, clock);
    pinnedUnits.plug(0);
    pinnedUnits.plug(1);
    AllowEveryCore();
    brvx::sim::UnitServer units(*dir, clock);
    for (unsigned n = 2; n < 16; ++n) units.plug(n);
    KeepOnCores({0});

    std::printf("%ld cores; single-connection rows on core 0\n\n", sysconf(_SC_NPROCESSORS_ONLN));
    std::printf(
        "| row | measured against | ratio | spread (p10-p90) | goal | | "
        "detail\n|---|---|---|---|---|---|---|\n");

    const Setup setup{rounds, quick, *dir, clock, units, pinnedUnits};
    if (runs("query")) QueryRows(setup);
    if (runs("events")) EventQueueRows(rounds, quick);
    if (runs("tool")) ToolProcessRow(rounds, quick);
    if (runs("buffers")) BufferRows(setup);
    AllowEveryCore();
    if (runs("parallel")) ParallelUnitsRow(setup);
    if (runs("idle")) IdleRow(setup);
    // The eight openers are judged against the floor measured with the latency rows.
    Latencies floor;
    if (runs("latency") || runs("openers")) floor = EventLatencyRows(setup);
    if (runs("openers")) ManyOpenersLatencyRow(setup, floor);
    if (runs("console")) ConsoleLogRow(setup, argv[0]);

    int missed = static_cast<int>(
        std::count_if(rows.begin(), rows.end(), [](const Row& r) { return !r.met; }));
    std::printf("\n%d of %zu rows meet their goal\n", static_cast<int>(rows.size()) - missed,
                rows.size());
    return 0;
}
