// Buffer throughput against bare transfers, and two units served in parallel.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "brevonix.h"
#include "perf_bare_client.h"
#include "perf_rows.h"

namespace brvx::perf {

using bench::AllowEveryCore;
using bench::KeepOnCores;
using bench::MicrosPerOp;
using bench::Summarise;

// Buffer throughput.
void BufferRows(const Setup& setup) {
    // The bare client sends at most 65536 bytes at a time, so a 64 KiB write goes out in one piece
    // and a 1 MiB write in sixteen.
    for (std::uint32_t size : {64u << 10, 1u << 20}) {
        std::uint16_t device = 1;
        BrvxCreate(&device, nullptr, 0);
        BareClient bare(setup.path(1));
        std::vector<unsigned char> buffer(size, 0x5A);
        // Fewer transfers at 1 MiB, since each moves sixteen times the data: a full run is 20 MiB
        // there and 150 x 64 KiB, about 9.4 MiB, at the small size.
        const int n = size > (64u << 10) ? (setup.quick ? 5 : 20) : (setup.quick ? 40 : 150);
        for (bool read : {true, false}) {
            auto ratios = RatioRounds(
                setup.rounds,
                [&] {  // bare time over library time: a throughput ratio
                    return MicrosPerOp(n, [&] {
                        // The 0x80 flag makes exchange receive the data phase into the buffer;
                        // with 0 it sends the buffer instead. The direction must agree with the
                        // opcode.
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
            // With 90 us bare and 100 us through the library the ratio is 0.90, which just meets
            // the goal; a slower library lowers it.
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
        // On Linux a new thread inherits the core mask of the thread that starts it, so the pin
        // has to be in place before the server is built, and again before plug, to hold whatever
        // threads those calls start.
        KeepOnCores({0});
        brvx::sim::UnitServer first(setup.dir, setup.clock);
        KeepOnCores({1});
        brvx::sim::UnitServer second(setup.dir, setup.clock);
        AllowEveryCore();
        // Units 2 and 3 leave the shared set first, so that the two pinned servers can plug in the
        // same numbers.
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
        // Returns the exchanges completed by all its threads within the window, not a time. More
        // is better here: 19000 with two units against 10000 with one gives 1.9x and meets the
        // goal.
        auto exchangesIn = [&](std::vector<std::uint16_t> devices) {
            std::atomic<bool> stop{false};
            std::atomic<long> done{0};
            std::vector<std::thread> threads;
            for (auto device : devices)
                threads.emplace_back([&, device] {
                    // Matches the cores the servers were pinned to: unit 2 on core 0, unit 3 on
                    // core 1.
                    KeepOnCores({device == 2 ? 0 : 1});
                    std::uint8_t value;
                    // Counted locally and added to the shared total once at the end; an atomic
                    // update per exchange would make the two threads contend for it and hide the
                    // parallelism being measured.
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
        // Handles close before their units are unplugged, and the pinned servers give up the
        // numbers before the shared set takes them back.
        BrvxClose(2);
        BrvxClose(3);
        first.unplug(2);
        second.unplug(3);
        setup.units.plug(2);
        setup.units.plug(3);
    }
}

}  // namespace brvx::perf
