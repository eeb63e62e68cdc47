/*
 * Turns the text of one control request into a call on a UnitServer and a reply.
 * AnswerControlRequest splits the text into words, finds the verb in kVerbs, checks the number of
 * words and the device, and only then calls the verb's function, which can therefore index its
 * words unchecked. ParseFault needs no server, so fault words can also be parsed apart from a
 * request; its error text lacks the "error: " prefix, which AnswerFault adds.
 */
#include "control_requests.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

#include "brevonix.h"
#include "brevonix/protocol/registers.h"
#include "brevonix/tools/value_grammar.h"
#include "served_unit.h"
#include "unit_server.h"

namespace brvx::sim {
namespace {

const std::string kBadDevice =
    "error: device number must be 0 to " + std::to_string(BRVX_MAX_DEVICES - 1) + "\n";

std::optional<unsigned long> ParseBoundedNumber(const std::string& text, unsigned long limit) {
    auto value = tools::ParseNumberText(text, limit);
    if (!value) return std::nullopt;
    return static_cast<unsigned long>(*value);
}

std::string DescribeWireLog(const std::vector<WireRecord>& records) {
    std::string text;
    // The longest line, with ten-digit connection and length, a twenty-digit size and two-digit
    // codes, takes 82 bytes with its terminator; snprintf would cut a longer one.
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

// Accepts ASCII 0x20 to 0x7E, newline and tab, so zero bytes and UTF-8 text are refused before any
// word is echoed in a reply. An empty request passes here and is caught once it is split into
// words.
bool IsPrintableRequest(const std::string& request) {
    return std::all_of(request.begin(), request.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte == '\n' || byte == '\t' || (byte >= 0x20 && byte < 0x7F);
    });
}

// words[index] as a number from 0 to limit, or nothing with error set to complaint.
std::optional<unsigned long> ParseBounded(const std::vector<std::string>& words, std::size_t index,
                                          unsigned long limit, const char* complaint,
                                          std::string& error) {
    auto value = ParseBoundedNumber(words[index], limit);
    if (!value) error = complaint;
    return value;
}

std::optional<Fault::Phase> ParsePhase(const std::string& word) {
    if (word == "command") return Fault::Phase::Command;
    if (word == "data") return Fault::Phase::Data;
    if (word == "status") return Fault::Phase::Status;
    return std::nullopt;
}

// One parsed request: its words and, when the second word is one, the device number.
struct Request {
    std::vector<std::string> words;
    // Always set for the verbs marked needsDevice, whose functions dereference it unchecked; for
    // show and openers an empty value means all units.
    std::optional<unsigned> device;
    // Needs a second word to exist. Replies use it to quote the device as it was typed.
    const std::string& deviceWord() const { return words[1]; }
};

std::string NotPlugged(const Request& request) {
    return "error: unit " + request.deviceWord() + " is not plugged\n";
}

std::string AnswerPlug(UnitServer& server, const Request& request) {
    if (server.plug(*request.device)) return "ok\n";
    return "error: unit " + request.deviceWord() + " is already plugged or cannot be served\n";
}

std::string AnswerUnplug(UnitServer& server, const Request& request) {
    return server.unplug(*request.device) ? "ok\n" : NotPlugged(request);
}

// Both words are parsed before the unit is touched; when both are wrong, the reply names the port.
std::string AnswerInput(UnitServer& server, const Request& request) {
    auto port = tools::ParsePortText(request.words[2]);
    auto value = ParseBoundedNumber(request.words[3], 255);
    if (!port) return "error: port must be " + tools::PortRangeText() + "\n";
    if (!value) return "error: value must be " + tools::RangeText(255) + " (0x.. allowed)\n";
    if (!server.driveInput(*request.device, *port, static_cast<std::uint8_t>(*value)))
        return NotPlugged(request);
    return "ok\n";
}

std::string AnswerShow(UnitServer& server, const Request& request) {
    return "ok\n" + server.show(request.device);
}

std::string AnswerStats(UnitServer& server, const Request& request) {
    if (!server.isPlugged(*request.device)) return NotPlugged(request);
    return "ok\nexchanges " + std::to_string(server.exchanges(*request.device)) +
           " interleavings " + std::to_string(server.interleavings(*request.device)) + "\n";
}

std::string AnswerWire(UnitServer& server, const Request& request) {
    if (!server.isPlugged(*request.device)) return NotPlugged(request);
    // An empty list would say the unit saw no exchange.
    if (server.wireLogLimit() == 0)
        return "error: the wire log is off: start the server with 'serve --wire-log BYTES' to keep "
               "one\n";
    return "ok\n" + DescribeWireLog(server.wireLog(*request.device));
}

// Per plugged unit a line "unit UNIT openers COUNT", then one line per open connection:
// "opener UNIT CONNECTION PID UID WAITING_MS IDLE_MS PROGRAM", with "-" for a time that does not
// apply; the program name is the rest of the line ("-" when unknown).
std::string AnswerOpeners(UnitServer& server, const Request& request) {
    // For a named device an empty result is read as not plugged, so a plugged unit must have an
    // entry even when nobody has it open. With no device named, an empty result is a plain "ok".
    auto openers = server.openers(request.device);
    if (request.device && openers.empty()) return NotPlugged(request);
    std::string text = "ok\n";
    for (const auto& [unit, list] : openers) {
        text += "unit " + std::to_string(unit) + " openers " + std::to_string(list.size()) + "\n";
        for (const Opener& opener : list) {
            // Exactly one of the two times is a number. Connection 2 of unit 0, pid 400, uid 1000,
            // waiting 15 ms in program demo, gives "opener 0 2 400 1000 15 - demo"; idle for 15
            // ms, it gives "- 15" there.
            text += "opener " + std::to_string(unit) + " " + std::to_string(opener.connection) +
                    " " + std::to_string(opener.pid) + " " + std::to_string(opener.uid) + " " +
                    (opener.waitingMs ? std::to_string(*opener.waitingMs) : "-") + " " +
                    (opener.waitingMs ? "-" : std::to_string(opener.idleMs)) + " " +
                    (opener.program.empty() ? "-" : opener.program) + "\n";
        }
    }
    return text;
}

std::string AnswerFault(UnitServer& server, const Request& request) {
    std::vector<std::string> rest(request.words.begin() + 2, request.words.end());
    bool done;
    // "clear" counts only when it stands alone; followed by more words it goes to ParseFault,
    // which refuses it.
    if (rest.size() == 1 && rest[0] == "clear") {
        done = server.clearFaults(*request.device);
    } else {
        std::string error;
        auto fault = ParseFault(rest, error);
        if (!fault) return "error: " + error + "\n";
        done = server.addFault(*request.device, *fault);
    }
    return done ? "ok\n" : "error: unit is not plugged\n";
}

// One row of the request table: the limits are checked before answer is called, so least must
// cover every word the function reads without looking at the count.
struct Verb {
    const char* name;
    std::size_t least, most;  // words taken, the verb included
    bool needsDevice;         // false: the device number is optional
    std::string (*answer)(UnitServer&, const Request&);
};

// "input" reads words[3] and so needs at least 4 words. "fault 1 clear" has 3 words and "fault 1
// drop 0x20 data 2" has 6, the two ends of that verb's range.
constexpr Verb kVerbs[] = {
    {"plug", 2, 2, true, AnswerPlug},   {"unplug", 2, 2, true, AnswerUnplug},
    {"input", 4, 4, true, AnswerInput}, {"show", 1, 2, false, AnswerShow},
    {"stats", 2, 2, true, AnswerStats}, {"wire", 2, 2, true, AnswerWire},
    {"fault", 3, 6, true, AnswerFault}, {"openers", 1, 2, false, AnswerOpeners},
};

const Verb* FindVerb(const std::string& name) {
    for (const Verb& verb : kVerbs)
        if (name == verb.name) return &verb;
    return nullptr;
}

// Splits at any whitespace, so a trailing newline adds no word and text of blanks alone gives an
// empty list.
std::vector<std::string> WordsOf(const std::string& request) {
    std::istringstream in(request);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

}  // namespace

namespace {

// The fault's own words after its opcode (words[2] on); false with the error set.
bool ParseFaultKind(const std::vector<std::string>& words, Fault& fault, std::string& error) {
    // ParseFault has already checked the kind and the length: words[2] exists for status, stall
    // and drop, and whatever reaches the last branch is "twice".
    if (words[0] == "status") {
        auto code = ParseBounded(words, 2, 255, "status code must be 0 to 255", error);
        if (!code) return false;
        fault.kind = Fault::Kind::Status;
        fault.status = static_cast<std::uint8_t>(*code);
    } else if (words[0] == "stall") {
        auto ms = ParseBounded(words, 2, 3'600'000, "stall time must be 0 to 3600000 ms", error);
        if (!ms) return false;
        fault.kind = Fault::Kind::Stall;
        fault.stallMs = static_cast<std::uint32_t>(*ms);
    } else if (words[0] == "drop") {
        auto phase = ParsePhase(words[2]);
        if (!phase) {
            error = "drop phase must be command, data or status";
            return false;
        }
        fault.kind = Fault::Kind::Drop;
        fault.phase = *phase;
    } else {
        fault.kind = Fault::Kind::Twice;
    }
    return true;
}

}  // namespace

std::optional<Fault> ParseFault(const std::vector<std::string>& words, std::string& error) {
    // A new kind needs a branch in ParseFaultKind as well as a name here, or it would be taken for
    // "twice".
    static const std::set<std::string> kKinds = {"status", "stall", "drop", "twice"};
    // An empty list skips this test, which reads words[0], and is refused by the length check
    // below.
    if (!words.empty() && kKinds.count(words[0]) == 0) {
        error = "unknown fault '" + words[0] + "' (status, stall, drop, twice or clear)";
        return std::nullopt;
    }
    // twice takes no argument of its own: its count comes right after the opcode.
    std::size_t countAt = !words.empty() && words[0] == "twice" ? 2 : 3;
    // The count is the one optional word. "drop 0x20 data 2" has countAt 3, so 3 or 4 words fit
    // and the 2 is the count; "twice 0x20 5" has countAt 2, so 2 or 3 fit.
    if (words.size() < countAt || words.size() > countAt + 1) {
        error = std::string("fault takes: ") + kFaultUsage;
        return std::nullopt;
    }
    Fault fault;
    // "any" leaves opcode at its default of -1, which stands for every command.
    if (words[1] != "any") {
        auto opcode =
            ParseBounded(words, 1, 255, "opcode must be 0 to 255 (0x.. allowed) or 'any'", error);
        if (!opcode) return std::nullopt;
        fault.opcode = static_cast<int>(*opcode);
    }
    if (!ParseFaultKind(words, fault, error)) return std::nullopt;
    // With no count, remaining keeps its default 0, meaning until cleared; an explicit count of 0
    // says the same.
    if (words.size() == countAt + 1) {
        auto count = ParseBounded(words, countAt, 1'000'000, "count must be 0 to 1000000", error);
        if (!count) return std::nullopt;
        fault.remaining = static_cast<int>(*count);
    }
    return fault;
}

std::string AnswerControlRequest(UnitServer& server, const std::string& text) {
    if (!IsPrintableRequest(text)) return "error: a request is one line of printable text\n";
    Request request{WordsOf(text), std::nullopt};
    if (request.words.empty()) return "error: empty request\n";
    const std::string& name = request.words[0];
    const Verb* verb = FindVerb(name);
    if (!verb) return "error: unknown request '" + name + "'\n";
    std::size_t count = request.words.size();
    // The reply leaves the verb out of its numbers: "input 0" is told that it takes 3 argument(s),
    // and "show 0 1" that it takes 0 to 1.
    if (count < verb->least || count > verb->most)
        return "error: '" + name + "' takes " + std::to_string(verb->least - 1) +
               (verb->least == verb->most ? "" : " to " + std::to_string(verb->most - 1)) +
               " argument(s)\n";
    // A second word must be a device number even where it is optional, so "show x" is an error and
    // does not fall back to showing all units.
    if (count > 1) {
        auto device = tools::ParseDeviceText(request.words[1]);
        if (!device) return kBadDevice;
        request.device = *device;
    } else if (verb->needsDevice) {
        return kBadDevice;
    }
    return verb->answer(server, request);
}

}  // namespace brvx::sim
