// What the unit driver tells on its control channel: who has a unit open, and a unit's input
// filter (which the library cannot read).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brvx::cli {

struct UnitOpener {
    unsigned connection = 0;
    long pid = 0;
    unsigned long uid = 0;
    std::optional<std::uint64_t> waitingMs;  // how long its current exchange has waited
    std::optional<std::uint64_t> idleMs;     // how long since its last exchange, when none is open
    std::string program;                     // empty when unknown
};

using OpenersByUnit = std::map<unsigned, std::vector<UnitOpener>>;

// The open connections of every unit the driver serves; nothing when no driver answers.
std::optional<OpenersByUnit> QueryOpeners();

// A unit's input filter: interval code and count.
struct FilterSetting {
    std::uint8_t interval = 0;
    std::uint8_t count = 0;
    bool operator==(const FilterSetting&) const = default;
};

// The unit's input filter as the driver shows it; nothing when no driver answers or it does not
// tell.
std::optional<FilterSetting> QueryFilter(unsigned unit);
// The filter line of the driver's reply to "show UNIT", read; nothing when there is none.
std::optional<FilterSetting> ParseShownFilter(const std::string& reply);

// The driver's reply to "openers" (after its "ok" line), read into openers by unit.
OpenersByUnit ParseOpeners(const std::string& reply);

// "pid 4242 brevonix-modbus (uid 1000), idle 4 ms"
std::string DescribeOpener(const UnitOpener& opener);
// {"pid":4242,"uid":1000,"program":"brevonix-modbus","waiting_ms":null,"idle_ms":4}
std::string OpenerJson(const UnitOpener& opener);

}  // namespace brvx::cli
