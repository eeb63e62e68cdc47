// An in-process stand-in for the system's GPIO chips: chips with named lines, some held by
// other consumers; requests are recorded and hold their lines as the kernel's would.
#pragma once

#include <map>

#include "line_backend.h"

namespace brvx::gpio::testing {

struct FakeChip {
    ChipInfo info;
    std::vector<LineInfo> lines;
};

// A chip at /dev/<name> with count lines, named by names (by offset; missing ones unnamed).
inline FakeChip MakeChip(const std::string& name, const std::string& label, unsigned count,
                         std::map<unsigned, std::string> names = {}) {
    FakeChip chip{{"/dev/" + name, name, label, count}, {}};
    for (unsigned offset = 0; offset < count; ++offset)
        chip.lines.push_back({offset, names[offset], "", false});
    return chip;
}

class FakeBackend final : public LineBackend {
  public:
    std::vector<FakeChip> chips;
    std::vector<std::string> unreadable;
    int scans = 0;

    void hold(const std::string& chip, unsigned offset, const std::string& consumer) {
        LineInfo& line = find(chip)->lines.at(offset);
        line.used = true;
        line.consumer = consumer;
    }

    ChipScan scanChips() override {
        ++scans;
        ChipScan scan{{}, unreadable};
        for (const FakeChip& chip : chips) scan.chips.push_back(chip.info);
        return scan;
    }
    std::optional<ChipInfo> chipAt(const std::string& path, std::string& error) override {
        for (const FakeChip& chip : chips) {
            if (chip.info.path == path) return chip.info;
        }
        error = path + ": No such file or directory";
        return std::nullopt;
    }
    std::optional<std::vector<LineInfo>> lines(const ChipInfo& chip, std::string&) override {
        return find(chip.name)->lines;
    }
    RequestOutcome request(const ChipInfo&, std::span<const LineSettings>,
                           const std::string&) override {
        return {nullptr, "the fake backend takes no requests"};
    }

  private:
    FakeChip* find(const std::string& name) {
        for (FakeChip& chip : chips) {
            if (chip.info.name == name) return &chip;
        }
        throw std::out_of_range("no fake chip " + name);
    }
};

}  // namespace brvx::gpio::testing
