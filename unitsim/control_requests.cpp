#include "control_requests.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "brevonix/protocol/registers.h"
#include "unit_server.h"

namespace brvx::sim {
namespace {

std::optional<unsigned long> parseNumber(const std::string& text, unsigned long limit) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || text[0] == '-' || value > limit) return std::nullopt;
    return value;
}

std::optional<unsigned> parsePort(const std::string& text) {
    if (text.size() == 2 && (text[0] == 'P' || text[0] == 'p')) {
        char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])));
        if (letter >= 'A' && letter <= 'F') return static_cast<unsigned>(letter - 'A');
        return std::nullopt;
    }
    auto number = parseNumber(text, protocol::kPortCount - 1);
    if (!number) return std::nullopt;
    return static_cast<unsigned>(*number);
}

// How many words each request takes, the verb included: {least, most}.
std::optional<std::pair<std::size_t, std::size_t>> wordsTaken(const std::string& verb) {
    if (verb == "plug" || verb == "unplug" || verb == "stats" || verb == "wire") return {{2, 2}};
    if (verb == "input") return {{4, 4}};
    if (verb == "show") return {{1, 2}};
    if (verb == "fault") return {{3, 6}};
    return std::nullopt;
}

std::string describeWireLog(const std::vector<WireRecord>& records) {
    std::string text;
    char line[96];
    for (const WireRecord& record : records) {
        std::snprintf(line, sizeof line,
                      "connection %u opcode 0x%02X out %zu in %u status 0x%02X\n",
                      record.connection, record.opcode(), record.dataOut.size(),
                      record.dataInLength, record.status[protocol::kStatusOffset]);
        text += line;
    }
    return text;
}

bool isPrintableRequest(const std::string& request) {
    return std::all_of(request.begin(), request.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte == '\n' || byte == '\t' || (byte >= 0x20 && byte < 0x7F);
    });
}

}  // namespace

std::optional<Fault> parseFault(const std::vector<std::string>& words, std::string& error) {
    if (words.size() < 3 || words.size() > 4) {
        error = "fault takes: status OPCODE CODE | stall OPCODE MS | drop OPCODE PHASE, then COUNT";
        return std::nullopt;
    }
    Fault fault;
    if (words[1] != "any") {
        auto opcode = parseNumber(words[1], 255);
        if (!opcode) {
            error = "opcode must be 0 to 255 (0x.. allowed) or 'any'";
            return std::nullopt;
        }
        fault.opcode = static_cast<int>(*opcode);
    }
    if (words[0] == "status") {
        auto code = parseNumber(words[2], 255);
        if (!code) {
            error = "status code must be 0 to 255";
            return std::nullopt;
        }
        fault.kind = Fault::Kind::Status;
        fault.status = static_cast<std::uint8_t>(*code);
    } else if (words[0] == "stall") {
        auto ms = parseNumber(words[2], 3'600'000);
        if (!ms) {
            error = "stall time must be 0 to 3600000 ms";
            return std::nullopt;
        }
        fault.kind = Fault::Kind::Stall;
        fault.stallMs = static_cast<std::uint32_t>(*ms);
    } else if (words[0] == "drop") {
        fault.kind = Fault::Kind::Drop;
        if (words[2] == "command")
            fault.phase = Fault::Phase::Command;
        else if (words[2] == "data")
            fault.phase = Fault::Phase::Data;
        else if (words[2] == "status")
            fault.phase = Fault::Phase::Status;
        else {
            error = "drop phase must be command, data or status";
            return std::nullopt;
        }
    } else {
        error = "unknown fault '" + words[0] + "' (status, stall, drop or clear)";
        return std::nullopt;
    }
    if (words.size() == 4) {
        auto count = parseNumber(words[3], 1'000'000);
        if (!count) {
            error = "count must be 0 to 1000000";
            return std::nullopt;
        }
        fault.remaining = static_cast<int>(*count);
    }
    return fault;
}

std::string answerControlRequest(UnitServer& server, const std::string& request) {
    if (!isPrintableRequest(request)) return "error: a request is one line of printable text\n";
    std::istringstream in(request);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    if (words.empty()) return "error: empty request\n";
    const std::string& verb = words[0];
    auto taken = wordsTaken(verb);
    if (!taken) return "error: unknown request '" + verb + "'\n";
    if (words.size() < taken->first || words.size() > taken->second)
        return "error: '" + verb + "' takes " + std::to_string(taken->first - 1) +
               (taken->first == taken->second ? "" : " to " + std::to_string(taken->second - 1)) +
               " argument(s)\n";
    auto device = words.size() > 1 ? parseNumber(words[1], 15) : std::nullopt;
    auto needDevice = [&]() -> std::optional<std::string> {
        if (!device) return "error: device number must be 0 to 15\n";
        return std::nullopt;
    };
    if (verb == "plug" || verb == "unplug") {
        if (auto problem = needDevice()) return *problem;
        bool done = verb == "plug" ? server.plug(static_cast<unsigned>(*device))
                                   : server.unplug(static_cast<unsigned>(*device));
        if (done) return "ok\n";
        return "error: unit " + words[1] +
               (verb == "plug" ? " is already plugged or cannot be served\n" : " is not plugged\n");
    }
    if (verb == "input") {
        if (auto problem = needDevice()) return *problem;
        auto port = parsePort(words[2]);
        auto value = parseNumber(words[3], 255);
        if (!port) return "error: port must be 0 to 5 or PA to PF\n";
        if (!value) return "error: value must be 0 to 255 (0x.. allowed)\n";
        if (!server.driveInput(static_cast<unsigned>(*device), *port,
                               static_cast<std::uint8_t>(*value)))
            return "error: unit " + words[1] + " is not plugged\n";
        return "ok\n";
    }
    if (verb == "show") {
        if (words.size() == 2 && !device) return "error: device number must be 0 to 15\n";
        std::optional<unsigned> which;
        if (device) which = static_cast<unsigned>(*device);
        return "ok\n" + server.show(which);
    }
    if (verb == "stats") {
        if (auto problem = needDevice()) return *problem;
        auto number = static_cast<unsigned>(*device);
        if (!server.isPlugged(number)) return "error: unit " + words[1] + " is not plugged\n";
        return "ok\nexchanges " + std::to_string(server.exchanges(number)) + " interleavings " +
               std::to_string(server.interleavings(number)) + "\n";
    }
    if (verb == "wire") {
        if (auto problem = needDevice()) return *problem;
        auto number = static_cast<unsigned>(*device);
        if (!server.isPlugged(number)) return "error: unit " + words[1] + " is not plugged\n";
        return "ok\n" + describeWireLog(server.wireLog(number));
    }
    if (verb == "fault") {
        if (auto problem = needDevice()) return *problem;
        std::vector<std::string> rest(words.begin() + 2, words.end());
        if (rest.size() == 1 && rest[0] == "clear")
            return server.clearFaults(static_cast<unsigned>(*device))
                       ? "ok\n"
                       : "error: unit is not plugged\n";
        std::string error;
        auto fault = parseFault(rest, error);
        if (!fault) return "error: " + error + "\n";
        return server.addFault(static_cast<unsigned>(*device), *fault)
                   ? "ok\n"
                   : "error: unit is not plugged\n";
    }
    return "error: unknown request '" + verb + "'\n";
}

}  // namespace brvx::sim
