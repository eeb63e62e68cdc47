/*
 * Keeps the rows of a run and does the arithmetic that the row groups share. Report copies each
 * row into one list and prints it, and the closing counts are read from that list, so a row's met
 * flag must be set before it is reported.
 */
#include "perf_rows.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace brvx::perf {

namespace {

// The rows reported in this run.
std::vector<Row>& Reported() {
    static std::vector<Row> rows;
    return rows;
}

void Print(const Row& row) {
    std::printf("| %-58s | %-44s | %7.2f%s | %5.2f-%-5.2f | %-22s | %-4s | %s\n", row.name.c_str(),
                row.against.c_str(), row.ratio.median, row.unit.c_str(), row.ratio.low,
                row.ratio.high, row.goal.c_str(), row.met ? "met" : "MISS", row.detail.c_str());
    // Finished rows reach a pipe or file at once, and remain there if a later row ends the run.
    std::fflush(stdout);
}

}  // namespace

std::string Versus(double a, double b, const char* suffix) {
    char text[96];
    std::snprintf(text, sizeof text, "%.1f us vs %.1f us%s", a, b, suffix);
    return text;
}

void Report(const Row& row) {
    Reported().push_back(row);
    Print(row);
}

std::size_t ReportedRows() {
    return Reported().size();
}

std::size_t MissedRows() {
    const auto& rows = Reported();
    return static_cast<std::size_t>(
        std::count_if(rows.begin(), rows.end(), [](const Row& r) { return !r.met; }));
}

std::vector<double> RatioRounds(int rounds, const std::function<double()>& a,
                                const std::function<double()>& b) {
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        double first = a();
        double second = b();
        // Paired by round: 11 us against 10 us gives 1.1.
        ratios.push_back(first / second);
    }
    return ratios;
}

Latencies SummariseLatencies(std::vector<double> values) {
    // Without this, size() - 1 would wrap round on an empty set.
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    // Of 60 sorted values, the median is values[30], the upper middle one; 0.99 * 59 = 58.41
    // truncates to values[58].
    return {values[values.size() / 2], values[static_cast<std::size_t>(0.99 * (values.size() - 1))],
            values.front(), values.size()};
}

std::string ProgramDirectory() {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    return self.substr(0, self.rfind('/'));
}

double CpuSeconds() {
    timespec t{};
    // Counts all threads of this process, but not its children.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace brvx::perf
