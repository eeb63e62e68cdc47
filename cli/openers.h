// Who has a unit open, as the unit driver tells it on its control channel.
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

// The driver's reply to "openers" (after its "ok" line), read into openers by unit.
OpenersByUnit ParseOpeners(const std::string& reply);

// "pid 4242 brevonix-modbus (uid 1000), idle 4 ms"
std::string DescribeOpener(const UnitOpener& opener);
// {"pid":4242,"uid":1000,"program":"brevonix-modbus","waiting_ms":null,"idle_ms":4}
std::string OpenerJson(const UnitOpener& opener);

}  // namespace brvx::cli
