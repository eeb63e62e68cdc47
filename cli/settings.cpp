// brevonix wdt, filter, trigger: the unit's watchdog, input filter and trigger conditions.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "unit.h"
#include "values.h"

namespace brvx::cli {
namespace {

// Each action checks its word count and parses its values before it opens the unit, so a usage
// error never reaches the device. The first word exists because the ACTION option is required.
void Watchdog(std::uint16_t device, const std::vector<std::string>& words) {
    const std::string& action = words.at(0);
    // The limits count the action word too: "start 3" is two words.
    auto expect = [&](std::size_t least, std::size_t most, const std::string& form) {
        if (words.size() < least || words.size() > most)
            throw CommandError(kExitUsage, "wdt " + form);
    };
    if (action == "start") {
        expect(2, 2,
               "start takes one CYCLE code " + tools::RangeText(BRVX_MAX_WDT_CYCLE) +
                   " (0 stops the watchdog)");
        std::uint8_t cycle =
            static_cast<std::uint8_t>(ParseNumber(words[1], BRVX_MAX_WDT_CYCLE, "cycle code"));
        Unit unit(device);
        unit.check("BrvxSetWdt", [&] { return BrvxSetWdt(device, cycle); });
    } else if (action == "reset") {
        expect(1, 1, "reset takes nothing more");
        Unit unit(device);
        unit.check("BrvxResetWdt", [&] { return BrvxResetWdt(device); });
    } else if (action == "status") {
        expect(1, 1, "status takes nothing more");
        Unit unit(device);
        std::uint8_t value = 0;
        unit.check("BrvxGetWdtStatus", [&] { return BrvxGetWdtStatus(device, &value); });
        // Bit 0 tells whether the watchdog runs and bit 1 whether it timed out, independently of
        // each other: a value of 3 prints "running, timed out", followed by the raw value.
        std::printf("%s%s (%s)\n", value & 1 ? "running" : "stopped",
                    value & 2 ? ", timed out" : "", Hex(value).c_str());
    } else if (action == "default") {
        // The action and one to six assignments, as many as there are ports.
        expect(2, 7, "default takes PORT=VALUE...");
        // Collected first, so that a bad word late in the list fails before any port's value has
        // been set.
        std::vector<std::pair<unsigned, std::uint8_t>> outputs;
        for (std::size_t i = 1; i < words.size(); ++i) {
            auto [name, value] = SplitAssignment(words[i]);
            outputs.emplace_back(ParsePort(name), ParseByte(value, "time-over value"));
        }
        Unit unit(device);
        for (auto [port, value] : outputs)
            unit.check("BrvxSetDefaultOutput",
                       [&] { return BrvxSetDefaultOutput(device, port, value); });
    } else {
        throw CommandError(kExitUsage,
                           "wdt takes start CYCLE, reset, status or default PORT=VALUE...");
    }
}

}  // namespace

// Turns the empty result of the shared parser into a usage error whose text comes from the same
// library.
std::uint8_t ParseTriggerMode(const std::string& text) {
    auto mode = tools::ParseTriggerModeText(text);
    if (!mode) throw CommandError(kExitUsage, tools::TriggerModeProblem(text));
    return *mode;
}

// Option values live in shared pointers that the callbacks copy, because the callbacks run after
// this function has returned. status is held by reference and has to outlive them.
void AddSettingCommands(CLI::App& app, int& status) {
    auto* wdt = app.add_subcommand(
        "wdt", "Watchdog: brevonix wdt UNIT start CYCLE | reset | status | default PORT=VALUE...");
    auto wdtUnit = std::make_shared<std::string>();
    auto wdtWords = std::make_shared<std::vector<std::string>>();
    wdt->add_option("UNIT", *wdtUnit, kUnitHelp)->required();
    wdt->add_option("ACTION", *wdtWords, "start CYCLE | reset | status | default PORT=VALUE...")
        ->required();
    wdt->callback([=, &status] {
        Watchdog(ParseUnit(*wdtUnit), *wdtWords);
        status = kExitOk;
    });

    auto* filter = app.add_subcommand(
        "filter", "Input filter: brevonix filter UNIT INTERVAL COUNT (interval code " +
                      tools::RangeText(BRVX_MAX_FILTER_INTERVAL) + ")");
    auto filterArgs = std::make_shared<std::vector<std::string>>();
    // All three words go into one list. expected(3) guarantees that the indexes 0 to 2 used in the
    // callback exist.
    filter->add_option("UNIT INTERVAL COUNT", *filterArgs, "")->required()->expected(3);
    filter->callback([=, &status] {
        std::uint16_t device = ParseUnit((*filterArgs)[0]);
        // The narrowing is sound because ParseNumber is given the highest interval code as its
        // limit. The count below has no such limit of its own and may be any byte.
        auto interval = static_cast<std::uint8_t>(
            ParseNumber((*filterArgs)[1], BRVX_MAX_FILTER_INTERVAL, "filter interval code"));
        std::uint8_t count = ParseByte((*filterArgs)[2], "filter count");
        Unit unit(device);
        unit.check("BrvxSetFilter", [&] { return BrvxSetFilter(device, interval, count); });
        status = kExitOk;
    });

    auto* trigger = app.add_subcommand(
        "trigger", "Trigger condition: brevonix trigger UNIT PORT MODE MASK DATA");
    auto triggerArgs = std::make_shared<std::vector<std::string>>();
    trigger
        ->add_option("UNIT PORT MODE MASK DATA", *triggerArgs,
                     "MODE: " + tools::TriggerModeRangeText())
        ->required()
        ->expected(5);
    trigger->callback([=, &status] {
        const auto& a = *triggerArgs;
        std::uint16_t device = ParseUnit(a[0]);
        unsigned port = ParsePort(a[1]);
        // Braces evaluate their items from left to right, so with several bad words the mode is
        // reported before the mask, and the mask before the data byte. All of them are parsed
        // before the unit opens.
        BrvxTrgCond condition{ParseTriggerMode(a[2]), ParseByte(a[3], "mask"),
                              ParseByte(a[4], "data byte")};
        Unit unit(device);
        // The condition is passed by address and lives on this callback's stack, so the pointer is
        // good only until the callback returns.
        unit.check("BrvxSetTrgCond", [&] { return BrvxSetTrgCond(device, port, &condition); });
        status = kExitOk;
    });
}

}  // namespace brvx::cli
