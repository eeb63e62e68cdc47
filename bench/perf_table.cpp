// The performance table: every row a ratio measured side by side in one run, against simulated
// units served in this process. Rounds of the two sides alternate, so that the machine's drift
// falls on both; each row reports the median over the rounds and their spread. The rows are
// grouped one concept to a file (perf_*.cpp).
//   brevonix-perf [--quick] [--only GROUP]
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "brevonix/platform/object_namespace.h"
#include "perf_rows.h"
#include "unit_server.h"

using brvx::bench::AllowEveryCore;
using brvx::bench::KeepOnCores;
using namespace brvx::perf;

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

    std::printf("\n%zu of %zu rows meet their goal\n", ReportedRows() - MissedRows(),
                ReportedRows());
    return 0;
}
