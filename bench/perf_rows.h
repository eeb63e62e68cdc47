// What the rows of the performance table share: a row and its report, the rounds that
// alternate two sides, the units served for the run, and each group of rows.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "bench_support.h"
#include "brevonix/protocol/names.h"
#include "unit_server.h"

namespace brvx::perf {

using bench::Spread;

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

// Prints the row and keeps it for the run's count of rows that meet their goal.
void Report(const Row& row);
// Rows reported so far, and how many of them missed their goal.
std::size_t ReportedRows();
std::size_t MissedRows();

// "a us vs b us", the two medians a row compares.
std::string Versus(double a, double b, const char* suffix = "");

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
                                const std::function<double()>& b);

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

// A set of latencies in ms: median, 99th percentile, least, how many.
struct Latencies {
    double median = 0, p99 = 0, least = 0;
    std::size_t count = 0;
};
Latencies SummariseLatencies(std::vector<double> values);

// The directory of this program, where the programs the rows run are built.
std::string ProgramDirectory();
// CPU seconds this process has used.
double CpuSeconds();

// The groups of rows, in the order the table runs them.
void QueryRows(const Setup& setup);
void EventQueueRows(int rounds, bool quick);
void ToolProcessRow(int rounds, bool quick);
void BufferRows(const Setup& setup);
void ParallelUnitsRow(const Setup& setup);
void IdleRow(const Setup& setup);
// Returns the single bare client's figures, which the eight-opener row also prints against.
Latencies EventLatencyRows(const Setup& setup);
void ManyOpenersLatencyRow(const Setup& setup, const Latencies& singleFloor);
void ConsoleLogRow(const Setup& setup, char* programName);

}  // namespace brvx::perf
