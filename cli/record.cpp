// brevonix record: trigger events as a Value Change Dump, with a progress line on a terminal.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "brevonix/tools/progress_line.h"
#include "commands.h"
#include "dump_file.h"
#include "unit.h"
#include "values.h"
#include "watch_session.h"

namespace brvx::cli {
namespace {

// How often the progress line is redrawn.
constexpr int kProgressMs = 250;

// Writes the dump as the events come: begin opens the file and writes the header with the starting
// levels, each hit appends one time stamp with its changes, and end adds a closing time and
// commits. begin has to come first, since it also sets the start from which all later times are
// counted.
class VcdWriter : public EventSink {
  public:
    VcdWriter(const std::string& path, SignalDescriptor& signals, Output& stdOut, bool banner,
              bool progress)
        : path_(path), out_(path, signals), stdOut_(stdOut), banner_(banner), progress_(progress) {}
    void begin(std::uint16_t device, const std::uint8_t (&ports)[kPortCount],
               std::uint64_t startNs) override {
        out_.open();
        startNs_ = startNs;
        std::copy(std::begin(ports), std::end(ports), values_);
        std::time_t now = std::time(nullptr);
        char date[64];
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
        std::string header = std::string("$date ") + date + " $end\n" +
                             "$version brevonix record " BREVONIX_VERSION " $end\n" +
                             "$timescale 1 us $end\n$scope module unit" + std::to_string(device) +
                             " $end\n";
        for (unsigned port = 0; port < kPortCount; ++port)
            for (unsigned bit = 0; bit < 8; ++bit)
                header += "$var wire 1 " + Id(port, bit) + " " + PortName(port) +
                          std::to_string(bit) + " $end\n";
        header += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
        // The starting level of each pin at time 0. Later entries hold changes only, so a reader
        // needs these to know the pins that have not changed yet.
        for (unsigned port = 0; port < kPortCount; ++port)
            for (unsigned bit = 0; bit < 8; ++bit)
                header += std::to_string((values_[port] >> bit) & 1) + Id(port, bit) + "\n";
        header += "$end\n";
        out_.write(header);
    }
    void ready(const std::string& what) override {
        // Only a failed write is swallowed. OutputStopped passes through, so a stop signal taken
        // while this line waits still ends the command.
        try {
            if (banner_) stdOut_.line("ready: recording " + what + " to " + path_);
        } catch (const OutputFailed&) {
            // The recording goes on without anyone reading the line.
        }
    }
    void hit(const Hit& hit) override {
        // A hit stamped before the start counts as 0, since the unsigned subtraction would wrap.
        // Nanoseconds are cut to whole microseconds: 2900 ns after the start is 2.
        std::uint64_t micros = hit.timestampNs > startNs_ ? (hit.timestampNs - startNs_) / 1000 : 0;
        // Two hits within microsecond 5 are written as #5 and #6. As lastMicros_ starts at 0, the
        // first hit gets at least #1 and stays apart from the starting levels at #0.
        if (micros <= lastMicros_) micros = lastMicros_ + 1;  // strictly increasing times
        lastMicros_ = micros;
        std::string change = "#" + std::to_string(micros) + "\n";
        // Only changed bits are written. For port 1 with changed 0x05 and data 0x04, bit 0 gives
        // "0)" and bit 2 gives "1+".
        for (unsigned bit = 0; bit < 8; ++bit)
            if (hit.changed >> bit & 1)
                change += std::to_string((hit.data >> bit) & 1) + Id(hit.port, bit) + "\n";
        out_.write(change);
        ++events_;
    }
    void aside() override { progress_.clear(); }
    void lost(std::uint64_t count) override {
        // The progress line shares standard error with this message, so it is taken away first.
        progress_.clear();
        std::fprintf(stderr, "brevonix: %llu events lost; the recording misses them\n",
                     static_cast<unsigned long long>(count));
    }
    int tickMs() const override { return progress_.shown() ? kProgressMs : -1; }
    void tick() override {
        std::uint64_t now = MonotonicNs();
        // Limits redrawing to once in kProgressMs, however often tick is called.
        if (now - lastDrawnNs_ < kProgressMs * 1000000ull) return;
        lastDrawnNs_ = now;
        progress_.show("recording: " + std::to_string(events_) + " event" +
                       (events_ == 1 ? "" : "s") + ", " + tools::Duration(now - startNs_) +
                       " elapsed, " + tools::ByteSize(out_.bytes()));
    }
    void end(long hits) override {
        progress_.clear();
        // The dump ends when the recording did, and at least a millisecond after the last change,
        // so that a reader sampling it sees the last values too.
        std::uint64_t ended = (MonotonicNs() - startNs_) / 1000;
        // If the last change is at 5000 and the recording ended at 5200, the closing time is 6000.
        out_.write("#" + std::to_string(std::max(ended, lastMicros_ + 1000)) + "\n");
        // Comes after the closing time, so that the committed dump is complete. An exception from
        // either step leaves before the summary claims success.
        out_.commit();
        // The recording is safe; a summary nobody reads is no failure.
        try {
            stdOut_.line("recorded " + std::to_string(hits) + " events to " + path_);
        } catch (const OutputFailed&) {
        } catch (const OutputStopped&) {
        }
    }

  private:
    static std::string Id(unsigned port, unsigned bit) {
        // One printable character for each pin, counted up from '!' (33): port 1 bit 2 is 33 + 10
        // = 43, '+'. The 48 pins PA0 to PF7 take '!' to 'P', inside the printable range that the
        // dump format allows for identifiers.
        return std::string(1, static_cast<char>('!' + port * 8 + bit));
    }
    std::string path_;
    DumpFile out_;
    Output& stdOut_;
    bool banner_;
    std::uint64_t startNs_ = 0;
    // The time stamp last written, which the next one must exceed.
    std::uint64_t lastMicros_ = 0;
    std::uint8_t values_[kPortCount] = {};
    tools::ProgressLine progress_;
    long events_ = 0;
    std::uint64_t lastDrawnNs_ = 0;
};
}  // namespace

void AddRecordCommand(CLI::App& app, int& status) {
    auto recordOptions = std::make_shared<WatchOptions>();
    auto* record = app.add_subcommand(
        "record", "Record trigger events as a Value Change Dump (one signal per pin, PA0 to PF7)");
    auto recordUnit = std::make_shared<std::string>();
    record->add_option("UNIT", *recordUnit, kUnitHelp)->required();
    record->add_option("--vcd", recordOptions->vcdPath, "The file to write")->required();
    AddWatchOptions(record, *recordOptions);
    record->add_flag("--quiet", recordOptions->quiet,
                     "No progress line (shown only when standard error is a terminal)");
    record->callback([=, &status] {
        std::uint16_t device = ParseUnit(*recordUnit);
        bool progress = !recordOptions->quiet && ::isatty(STDERR_FILENO);
        // The order of these locals matters: stdOut and writer use the signals held by stop, and
        // writer keeps a reference to stdOut. Being destroyed in reverse order, each goes before
        // what it refers to.
        StopSources stop(false);
        auto stdOut = StandardOutput(stop.signals());
        VcdWriter writer(recordOptions->vcdPath, stop.signals(), *stdOut, recordOptions->banner,
                         progress);
        status = Watch(device, *recordOptions, writer, stop);
    });
}

}  // namespace brvx::cli
