/*
 * Loads a mapping file, resolves it against the backend's chips and reports unit by unit what
 * could be served. Problems in either step go to err and end the check before any unit is listed;
 * held lines only change the exit status.
 */
#include "check.h"

#include "mapping.h"
#include "resolve.h"

namespace brvx::gpio {

namespace {

void PrintPin(const ResolvedPin& resolved, std::ostream& out) {
    out << "  " << PinName(resolved.pin.port, resolved.pin.bit) << "  "
        << LineText(resolved.chip, resolved.line) << " ('" << resolved.chip.label << "')";
    if (resolved.pin.bias != Bias::AsIs) out << ", bias " << BiasName(resolved.pin.bias);
    if (resolved.line.used) out << ", busy: held by " << HolderText(resolved.line);
    out << '\n';
}

// Needs at least one problem, as the first one names the file. A failed LoadMapping always brings
// one.
int PrintProblems(const std::vector<MappingProblem>& problems, std::ostream& err) {
    for (const MappingProblem& problem : problems) err << ProblemText(problem) << '\n';
    err << "brevonix-gpio: nothing would be served from " << problems.front().file << '\n';
    return kCheckProblems;
}

}  // namespace

int CheckMapping(const std::string& path, LineBackend& backend, std::ostream& out,
                 std::ostream& err) {
    MappingOutcome parsed = LoadMapping(path);
    if (!parsed.mapping) return PrintProblems(parsed.problems, err);
    Resolution resolution = Resolve(*parsed.mapping, backend);
    // Printed ahead of the problems, but does not affect the exit status by itself.
    for (const std::string& chip : resolution.unreadableChips) {
        err << "brevonix-gpio: cannot read " << chip << '\n';
    }
    if (!resolution.problems.empty()) return PrintProblems(resolution.problems, err);
    // Moves only from servable to busy: a free unit after a busy one does not set it back.
    int status = kCheckServable;
    for (const ResolvedUnit& unit : resolution.units) {
        out << "unit " << unit.device;
        if (unit.busy.empty()) {
            out << ": would be served\n";
        } else {
            out << ": would not be served: " << unit.busy.front();
            // Three reasons print the first and "(and 2 more)".
            if (unit.busy.size() > 1) out << " (and " << unit.busy.size() - 1 << " more)";
            out << '\n';
            status = kCheckBusy;
        }
        for (const ResolvedPin& pin : unit.pins) PrintPin(pin, out);
    }
    return status;
}

}  // namespace brvx::gpio
