// brevonix-unitsim replay: drives a served unit's input pins from a recorded trace, at the
// recorded times, through the running server's control channel.
#pragma once

#include <CLI/CLI.hpp>
#include <array>
#include <memory>
#include <string>

#include "brevonix.h"

namespace brvx::sim {

struct ReplayCommand {
    CLI::App* command = nullptr;
    unsigned device = 0;
    std::string path;
    double speed = 1.0;
    bool loop = false;
    bool quiet = false;
    std::array<bool, BRVX_PORT_COUNT> ports{true, true, true, true, true, true};  // --ports
};

// Adds the subcommand to the application.
std::unique_ptr<ReplayCommand> AddReplayCommand(CLI::App& app);
// Runs it once parsed; returns the exit code.
int RunReplay(const ReplayCommand& replay);

}  // namespace brvx::sim
