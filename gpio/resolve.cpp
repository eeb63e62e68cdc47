/*
 * Turns a parsed mapping into units whose pins carry the chip and line found for them through the
 * backend. One Resolver serves one call: run walks units and pins in file order, and each pin goes
 * through chipFor, then lineFor, then the check that no earlier pin has its line. A pin that fails
 * is reported and skipped while the walk goes on, so one call collects the problems of many pins.
 * A line held by another consumer is not a problem but a note in its unit's busy list.
 */
#include "resolve.h"

#include <map>
#include <optional>
#include <set>

namespace brvx::gpio {

namespace {

// When chip is set, its lines have been read as well; otherwise problem says what went wrong.
struct FoundChip {
    std::optional<ChipInfo> chip;
    std::vector<LineInfo> lines;
    std::string problem;  // when chip is empty
};

class Resolver {
  public:
    Resolver(const Mapping& mapping, LineBackend& backend) : mapping_(mapping), backend_(backend) {}
    Resolution run();

  private:
    const FoundChip& chipFor(const ChipRef& ref);
    FoundChip findChip(const ChipRef& ref);
    FoundChip chipByLabel(const std::string& label);
    std::optional<LineInfo> lineFor(const PinMapping& pin, const FoundChip& chip);
    void problem(const PinMapping& pin, std::string message) {
        result_.problems.push_back({mapping_.file, pin.sourceLine, std::move(message)});
    }
    void resolvePin(const PinMapping& pin, unsigned device, ResolvedUnit& unit);

    // Held by reference, and taken_ points at its pins, so the mapping must outlive the resolver.
    const Mapping& mapping_;
    LineBackend& backend_;
    std::optional<ChipScan> scan_;  // made when a chip is first asked for by label
    // Keyed by the reference as the file writes it; failed lookups are kept too, so a missing chip
    // is not searched for again at each pin.
    std::map<std::pair<ChipRef::Kind, std::string>, FoundChip> chips_;
    // Chip path and line offset, to the unit and pin that took the line first. Using the found
    // chip's path lets a chip named once by label and once by device file count as one, provided
    // the backend gives the same path for both.
    std::map<std::pair<std::string, unsigned>, std::pair<unsigned, const PinMapping*>> taken_;
    std::set<std::pair<ChipRef::Kind, std::string>> reportedChips_;
    Resolution result_;
};

std::string ChipText(const ChipInfo& chip) {
    return "'" + chip.label + "' (" + chip.name + ")";
}

FoundChip Resolver::chipByLabel(const std::string& label) {
    if (!scan_) {
        scan_ = backend_.scanChips();
        // Filled only by this scan, so a mapping that names its chips only by device file leaves
        // the list empty.
        result_.unreadableChips = scan_->unreadable;
    }
    std::vector<const ChipInfo*> matches;
    for (const ChipInfo& chip : scan_->chips) {
        if (chip.label == label) matches.push_back(&chip);
    }
    if (matches.empty()) return {std::nullopt, {}, "no chip is labelled '" + label + "'"};
    // With three or more matches the message still names just the first two.
    if (matches.size() > 1) {
        return {std::nullopt,
                {},
                matches[0]->name + " and " + matches[1]->name + " are both labelled '" + label +
                    "': name the chip by its device file"};
    }
    return {*matches[0], {}, {}};
}

FoundChip Resolver::findChip(const ChipRef& ref) {
    FoundChip found;
    if (ref.kind == ChipRef::Kind::Label) {
        found = chipByLabel(ref.text);
    } else {
        std::string error;
        found.chip = backend_.chipAt(ref.text, error);
        if (!found.chip) found.problem = "chip " + error;
    }
    if (found.chip) {
        std::string error;
        auto lines = backend_.lines(*found.chip, error);
        if (lines) {
            found.lines = std::move(*lines);
        } else {
            // Without its lines the chip is of no use to lineFor, so it is dropped and callers
            // need to test only chip.
            found.chip.reset();
            found.problem = "the lines of chip " + ref.text + " cannot be read: " + error;
        }
    }
    return found;
}

// The reference stays valid while later chips are added, because std::map does not move its
// elements.
const FoundChip& Resolver::chipFor(const ChipRef& ref) {
    auto key = std::pair{ref.kind, ref.text};
    auto known = chips_.find(key);
    if (known != chips_.end()) return known->second;
    return chips_.emplace(key, findChip(ref)).first->second;
}

// Needs found.chip to be set, which resolvePin checks first. An empty result means the problem has
// already been recorded.
std::optional<LineInfo> Resolver::lineFor(const PinMapping& pin, const FoundChip& found) {
    const ChipInfo& chip = *found.chip;
    if (pin.line.offset) {
        // The offset serves as an index, which relies on the backend listing lines in offset order
        // from 0: with 8 lines, 7 is the last accepted and 8 is reported.
        if (*pin.line.offset < found.lines.size()) return found.lines[*pin.line.offset];
        problem(pin, "chip " + ChipText(chip) + " has no line " + std::to_string(*pin.line.offset) +
                         " (it has " + std::to_string(chip.lineCount) + " lines, from 0)");
        return std::nullopt;
    }
    std::vector<const LineInfo*> named;
    for (const LineInfo& line : found.lines) {
        if (line.name == pin.line.name) named.push_back(&line);
    }
    if (named.size() == 1) return *named[0];
    if (named.empty()) {
        problem(pin, "chip " + ChipText(chip) + " has no line named '" + pin.line.name + "'");
    } else {
        problem(pin, "chip " + ChipText(chip) + " has several lines named '" + pin.line.name +
                         "' (" + std::to_string(named[0]->offset) + " and " +
                         std::to_string(named[1]->offset) + "): map the pin by offset");
    }
    return std::nullopt;
}

void Resolver::resolvePin(const PinMapping& pin, unsigned device, ResolvedUnit& unit) {
    const FoundChip& found = chipFor(pin.chip);
    if (!found.chip) {
        // Once, at the first pin on the chip: the chip's other pins would only repeat it.
        if (reportedChips_.insert(std::pair{pin.chip.kind, pin.chip.text}).second) {
            problem(pin, found.problem);
        }
        return;
    }
    auto line = lineFor(pin, found);
    if (!line) return;
    auto [first, fresh] =
        taken_.emplace(std::pair{found.chip->path, line->offset}, std::pair{device, &pin});
    if (!fresh) {
        const auto& [firstDevice, firstPin] = first->second;
        return problem(pin, PinName(pin.port, pin.bit) + " is " + LineText(*found.chip, *line) +
                                ", already " + PinName(firstPin->port, firstPin->bit) +
                                " of unit " + std::to_string(firstDevice) + " (line " +
                                std::to_string(firstPin->sourceLine) + ")");
    }
    if (line->used) {
        std::string holder =
            line->consumer.empty() ? "a consumer that gives no name" : "'" + line->consumer + "'";
        unit.busy.push_back(LineText(*found.chip, *line) + " is held by " + holder);
    }
    // Added even when the line is busy; the entry holds copies, so the result does not depend on
    // the mapping's lifetime.
    unit.pins.push_back({pin, *found.chip, *line});
}

Resolution Resolver::run() {
    for (const UnitMapping& unitMapping : mapping_.units) {
        ResolvedUnit unit{unitMapping.device, {}, {}};
        for (const PinMapping& pin : unitMapping.pins) resolvePin(pin, unitMapping.device, unit);
        result_.units.push_back(std::move(unit));
    }
    // One problem anywhere empties the units of the whole mapping, while unreadableChips is kept.
    if (!result_.problems.empty()) result_.units.clear();
    return std::move(result_);
}

}  // namespace

Resolution Resolve(const Mapping& mapping, LineBackend& backend) {
    return Resolver(mapping, backend).run();
}

std::string HolderText(const LineInfo& line) {
    return line.consumer.empty() ? "a consumer that gives no name" : "'" + line.consumer + "'";
}

std::string LineText(const ChipInfo& chip, const LineInfo& line) {
    std::string text = "line " + std::to_string(line.offset);
    if (!line.name.empty()) text += " '" + line.name + "'";
    return text + " of " + chip.name;
}

}  // namespace brvx::gpio
