// The command-line tool's `get` as a whole process against a minimal program.
#include <sys/wait.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "brevonix/platform/clock.h"
#include "perf_rows.h"

namespace brvx::perf {

using bench::Summarise;
using platform::MonotonicMicros;

namespace {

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

}  // namespace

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

}  // namespace brvx::perf
