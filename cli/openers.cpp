/*
 * Asks the unit driver over its control socket and turns its text replies into structs, then turns
 * openers into text or JSON for display. QueryOpeners and QueryFilter each send one request
 * through AskDriver, which makes a new connection every time and returns the body after the "ok"
 * line. The two parsers work on that body alone, so they need no driver. No driver, a refusal, a
 * timeout and an unreadable reply all end as an empty optional, so a caller cannot tell them
 * apart.
 */
#include "openers.h"

#include <cstdio>
#include <sstream>

#include "brevonix.h"
#include "brevonix/platform/object_namespace.h"
#include "brevonix/platform/seqpacket.h"
#include "brevonix/protocol/names.h"
#include "json.h"

namespace brvx::cli {
namespace {

constexpr int kReplyTimeoutMs = 2000;

// "-" and an empty word mean no value. A word that is no number makes stoull throw, which
// QueryOpeners catches.
std::optional<std::uint64_t> Millis(const std::string& word) {
    if (word == "-" || word.empty()) return std::nullopt;
    return std::stoull(word);
}

// The driver's reply to a one-line request, after its "ok" line; nothing when no driver answers
// or it refuses the request.
std::optional<std::string> AskDriver(const std::string& request) {
    auto dir = platform::ObjectNamespace();
    if (!dir) return std::nullopt;
    auto socket = platform::SeqpacketSocket::connect(*dir + "/" + protocol::kControlSocketName);
    if (!socket || !socket->send(request.data(), request.size()) ||
        !socket->waitReadable(kReplyTimeoutMs))
        return std::nullopt;
    // A sequenced-packet socket keeps message bounds, so one receive takes a reply of up to 1 MiB
    // whole, without a loop.
    std::string reply(1 << 20, '\0');
    long got = socket->receive(reply.data(), reply.size());
    if (got <= 0) return std::nullopt;
    reply.resize(static_cast<std::size_t>(got));
    // Searching from position 0 makes this a prefix test. A bare "ok" line still counts as an
    // answer: the result is an empty string, not nothing.
    if (reply.rfind("ok\n", 0) != 0) return std::nullopt;
    return reply.substr(3);
}

}  // namespace

std::optional<OpenersByUnit> QueryOpeners() {
    auto reply = AskDriver("openers");
    if (!reply) return std::nullopt;
    try {
        return ParseOpeners(*reply);
    } catch (const std::exception&) {  // a reply of another form: the driver does not tell
        return std::nullopt;
    }
}

std::optional<FilterSetting> QueryFilter(unsigned unit) {
    auto reply = AskDriver("show " + std::to_string(unit));
    return reply ? ParseShownFilter(*reply) : std::nullopt;
}

std::optional<FilterSetting> ParseShownFilter(const std::string& reply) {
    std::istringstream lines(reply);
    for (std::string line; std::getline(lines, line);) {
        unsigned interval = 0, count = 0;
        // Both numbers must be read and in range before they are narrowed to bytes; a count of 300
        // would otherwise turn into 44. A line that fails is passed over and the search goes on.
        if (std::sscanf(line.c_str(), " filter: interval %u, count %u", &interval, &count) == 2 &&
            interval <= BRVX_MAX_FILTER_INTERVAL && count <= 0xFF)
            return FilterSetting{static_cast<std::uint8_t>(interval),
                                 static_cast<std::uint8_t>(count)};
    }
    return std::nullopt;
}

OpenersByUnit ParseOpeners(const std::string& reply) {
    OpenersByUnit openers;
    std::istringstream lines(reply);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::string kind, waiting, idle;
        unsigned unit = 0;
        in >> kind >> unit;
        if (kind == "unit") {
            // Creates an empty list, so that a unit nobody has open still appears in the map.
            openers[unit];
            continue;
        }
        if (kind != "opener") continue;
        // "opener 0 3 4242 1000 - 4 brevonix-modbus" gives unit 0, connection 3, pid 4242, uid
        // 1000, no waiting time and 4 ms idle.
        UnitOpener opener;
        in >> opener.connection >> opener.pid >> opener.uid >> waiting >> idle >> std::ws;
        if (!in) throw std::invalid_argument("bad opener line");
        // The program comes last and takes the rest of the line, so a name with spaces stays
        // whole.
        std::getline(in, opener.program);
        if (opener.program == "-") opener.program.clear();
        opener.waitingMs = Millis(waiting);
        opener.idleMs = Millis(idle);
        openers[unit].push_back(opener);
    }
    return openers;
}

std::string DescribeOpener(const UnitOpener& opener) {
    std::string text = "pid " + std::to_string(opener.pid) + " " +
                       (opener.program.empty() ? "(program unknown)" : opener.program) + " (uid " +
                       std::to_string(opener.uid) + ")";
    if (opener.waitingMs) text += ", exchange waiting " + std::to_string(*opener.waitingMs) + " ms";
    if (opener.idleMs) text += ", idle " + std::to_string(*opener.idleMs) + " ms";
    return text;
}

std::string OpenerJson(const UnitOpener& opener) {
    auto optional = [](const std::optional<std::uint64_t>& value) {
        return value ? std::to_string(*value) : std::string("null");
    };
    JsonObject out;
    out.number("pid", opener.pid)
        .number("uid", static_cast<std::int64_t>(opener.uid))
        .add("program", opener.program.empty() ? "null" : JsonString(opener.program))
        .add("waiting_ms", optional(opener.waitingMs))
        .add("idle_ms", optional(opener.idleMs));
    return out.str();
}

}  // namespace brvx::cli
