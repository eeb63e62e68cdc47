// brevonix get, set, dir: port values and directions.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "json.h"
#include "unit.h"
#include "values.h"

namespace brvx::cli {
namespace {

// Every name is parsed before the unit opens, so a mistyped port fails without touching it. The
// ports are then read one call at a time, so the values are not a single snapshot.
void Get(std::uint16_t device, const std::vector<std::string>& portNames, bool json) {
    std::vector<unsigned> ports;
    for (const auto& name : portNames) ports.push_back(ParsePort(name));
    Unit unit(device);
    JsonObject values;
    std::string lines;
    for (unsigned port : ports) {
        std::uint8_t value = 0;
        unit.check("BrvxInPort", [&] { return BrvxInPort(device, port, &value); });
        values.number(PortName(port), value);
        lines += PortName(port) + "=" + Hex(value) + "\n";
    }
    // The temporary JSON string lives until fputs has returned, so its c_str stays valid for the
    // call.
    std::fputs(json ? (values.str() + "\n").c_str() : lines.c_str(), stdout);
}

// All assignments are parsed before the first write, so a bad third word leaves the first two
// ports unwritten. Writes follow the order of the words: a port named twice ends with its last
// value.
void Set(std::uint16_t device, const std::vector<std::string>& assignments) {
    std::vector<std::pair<unsigned, std::uint8_t>> writes;
    for (const auto& text : assignments) {
        auto [name, value] = SplitAssignment(text);
        writes.emplace_back(ParsePort(name), ParseByte(value, "port value"));
    }
    Unit unit(device);
    for (auto [port, value] : writes)
        unit.check("BrvxOutPort", [&] { return BrvxOutPort(device, port, value); });
}

// A single word without "=" is a whole new mask and replaces the old one. Otherwise each word
// changes the bit of its own port and the others keep theirs: with mask 0x3F, "1=out" clears bit 1
// and gives 0x3D.
std::uint32_t ApplyDirectionWords(std::uint32_t mask, const std::vector<std::string>& words) {
    if (words.size() == 1 && words[0].find('=') == std::string::npos)
        return ParseNumber(words[0], BRVX_ALL_PORTS, "direction mask");
    for (const auto& word : words) {
        auto [name, direction] = SplitAssignment(word);
        unsigned bit = 1u << ParsePort(name);
        if (direction == "in")
            mask |= bit;
        else if (direction == "out")
            mask &= ~bit;
        else
            throw CommandError(kExitUsage, "'" + direction + "' is not a direction (in or out)");
    }
    return mask;
}

void Directions(std::uint16_t device, const std::vector<std::string>& words, bool json) {
    // A trial run on a zero mask whose result is dropped; only its exceptions matter. The real run
    // has to wait for the mask read from the unit.
    if (!words.empty()) ApplyDirectionWords(0, words);  // bad words fail before the unit opens
    Unit unit(device);
    std::uint32_t mask = 0;
    unit.check("BrvxGetDirections", [&] { return BrvxGetDirections(device, &mask); });
    if (!words.empty()) {
        // The words change the mask just read, so ports that are not named keep their direction.
        // What is printed below is this computed mask, not one read back after the set.
        mask = ApplyDirectionWords(mask, words);
        unit.check("BrvxSetDirections", [&] { return BrvxSetDirections(device, mask); });
    }
    JsonObject out;
    out.number("directions", mask);
    std::string line = Hex(mask);
    for (unsigned port = 0; port < kPortCount; ++port) {
        // The shift binds tighter than the "&", so this tests the port's own bit: 0x3D shows port
        // 1 as out and ports 0 and 2 to 5 as in.
        const char* direction = (mask >> port & 1) ? "in" : "out";
        out.text(PortName(port), direction);
        line += " " + PortName(port) + "=" + direction;
    }
    std::printf("%s\n", json ? out.str().c_str() : line.c_str());
}

}  // namespace

// The callbacks run when the command line is parsed, after this function has returned. They
// therefore hold the option values through copied shared pointers, while status is held by
// reference and must outlive them.
void AddPortCommands(CLI::App& app, int& status) {
    auto* get = app.add_subcommand("get", "Read ports: brevonix get UNIT PORT...");
    auto getUnit = std::make_shared<std::string>();
    auto getPorts = std::make_shared<std::vector<std::string>>();
    auto getJson = std::make_shared<bool>(false);
    get->add_option("UNIT", *getUnit, kUnitHelp)->required();
    get->add_option("PORT", *getPorts, tools::PortRangeText())->required();
    get->add_flag("--json", *getJson, "One JSON object of port values");
    get->callback([=, &status] {
        Get(ParseUnit(*getUnit), *getPorts, *getJson);
        // Reached only when nothing above threw, so a failed command never sets kExitOk here.
        status = kExitOk;
    });

    auto* set = app.add_subcommand("set", "Write output ports: brevonix set UNIT PORT=VALUE...");
    auto setUnit = std::make_shared<std::string>();
    auto setValues = std::make_shared<std::vector<std::string>>();
    set->add_option("UNIT", *setUnit, kUnitHelp)->required();
    set->add_option("PORT=VALUE", *setValues, "e.g. PB=0x5A or 1=90")->required();
    set->callback([=, &status] {
        Set(ParseUnit(*setUnit), *setValues);
        status = kExitOk;
    });

    auto* dir = app.add_subcommand(
        "dir", "Show or set directions: brevonix dir UNIT [MASK | PORT=in|out ...]");
    auto dirUnit = std::make_shared<std::string>();
    auto dirWords = std::make_shared<std::vector<std::string>>();
    auto dirJson = std::make_shared<bool>(false);
    dir->add_option("UNIT", *dirUnit, kUnitHelp)->required();
    // Not required: without any words, dir only shows the directions.
    dir->add_option("CHANGE", *dirWords, "A mask (bit n set: port n in) or PORT=in|out words");
    dir->add_flag("--json", *dirJson, "One JSON object");
    dir->callback([=, &status] {
        Directions(ParseUnit(*dirUnit), *dirWords, *dirJson);
        status = kExitOk;
    });
}

}  // namespace brvx::cli
