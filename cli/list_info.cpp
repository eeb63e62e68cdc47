// brevonix list, brevonix info: which units there are and what they say about themselves.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brevonix/platform/last_error.h"
#include "brevonix/platform/object_namespace.h"
#include "brevonix/protocol/names.h"
#include "commands.h"
#include "error_text.h"
#include "json.h"
#include "library.h"
#include "openers.h"
#include "unit.h"
#include "values.h"

namespace brvx::cli {
namespace {

// The texts are trimmed copies of the record's fields; the raw record is kept because Info also
// prints its block and buffer sizes.
struct Identification {
    std::string vendor, device, version;
    BrvxDevInfo record{};
};

// The record's texts have fixed widths and no terminator; trailing spaces are padding.
std::string FixedText(const char* bytes, std::size_t width) {
    // Copies exactly width bytes, so a field with no NUL is not read past its end.
    std::string text(bytes, width);
    // With no NUL, find gives npos and the whole width stays. Eight bytes holding "AB C", two
    // spaces, a NUL and "x" are cut at the NUL and then trimmed to "AB C": inner spaces stay.
    text = text.substr(0, text.find('\0'));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

Identification Identify(const Unit& unit) {
    Identification id;
    unit.check("BrvxGetDevInfo", [&] { return BrvxGetDevInfo(unit.number(), &id.record); });
    id.vendor = FixedText(id.record.sVen, sizeof id.record.sVen);
    id.device = FixedText(id.record.sDev, sizeof id.record.sDev);
    id.version = FixedText(id.record.sVer, sizeof id.record.sVer);
    return id;
}

std::string NamespaceDirectory() {
    auto dir = platform::ObjectNamespace();
    // ThrowNamespaceRefused does not return, so the dereference below is reached only with a
    // directory. The error is read at once, before another platform call could replace it.
    if (!dir) ThrowNamespaceRefused(platform::LastError());
    return *dir;
}

bool HasDeviceFile(const std::string& dir, std::uint16_t n) {
    // The error_code overload reports failure without throwing: a path that cannot be examined
    // counts as no device file.
    std::error_code ignored;
    return std::filesystem::exists(dir + "/" + brvx::protocol::DeviceFileName(n), ignored);
}

std::vector<std::uint16_t> UnitsWithDeviceFiles(const std::string& dir) {
    std::vector<std::uint16_t> present;
    for (std::uint16_t n = 0; n < BRVX_MAX_DEVICES; ++n)
        if (HasDeviceFile(dir, n)) present.push_back(n);
    return present;
}

// Where the list found nothing, and why: no driver there, or one that serves no unit.
void SayNoUnits(const std::string& dir, bool driverAnswered) {
    if (driverAnswered)
        std::printf("no units in %s: its driver serves none\n", dir.c_str());
    else
        std::printf(
            "no units in %s: no driver serves this namespace (start one with 'brevonix-unitsim "
            "serve', or set BREVONIX_NAMESPACE to the one a driver serves)\n",
            dir.c_str());
}

// Why the unit is not opened to be read, or nothing when it may be: every opening turns the
// unit's input filter off, so a unit other programs have open (or may have: the driver does not
// tell) is left alone unless the user asks otherwise.
std::optional<std::string> ReasonNotToOpen(const std::optional<OpenersByUnit>& openers,
                                           std::uint16_t n) {
    // An unset optional means that the driver did not tell, which is not the same as a map without
    // this unit: the first is a reason to keep away, the second means free.
    if (!openers)
        return "who has it open is unknown (the driver does not tell), and opening it would turn "
               "off the input filter of any program that has";
    auto found = openers->find(n);
    if (found == openers->end() || found->second.empty()) return std::nullopt;
    return "other programs have it open, and opening it would turn their input filter off";
}

// Put after the reason in text lines only; the JSON not_opened member carries the reason alone.
const char* const kOpenAnyway = " (--open opens it all the same)";

// Each opener on a line of its own under its unit (none for a unit no other program has open);
// "openers" in JSON (null when unknown).
void AddOpeners(const std::optional<OpenersByUnit>& openers, std::uint16_t n, JsonObject& entry,
                std::string& line) {
    if (!openers) {
        entry.add("openers", "null");
        line += "\n  openers unknown (the driver does not tell)";
        return;
    }
    auto found = openers->find(n);
    // The bracket alone is one character, so a size above 1 means an opener is already there and a
    // comma is due: two openers give [A,B], none give [].
    std::string array = "[";
    if (found != openers->end()) {
        for (const UnitOpener& opener : found->second) {
            array += (array.size() > 1 ? "," : "") + OpenerJson(opener);
            line += "\n  open by " + DescribeOpener(opener);
        }
    }
    entry.add("openers", array + "]");
}

// Each unit gets both a JSON entry and a text line, and only the form asked for is kept. One that
// cannot be opened or is left alone still gets its entry, and the list goes on to the next.
void List(bool json, bool openAnyway) {
    std::vector<std::string> entries;
    // Before this command opens any unit itself, so that only other programs are listed.
    std::string dir = NamespaceDirectory();
    std::optional<OpenersByUnit> openers = QueryOpeners();
    bool first = true;
    // The first pass uses the answer from just above; later passes ask anew, so three units take
    // three queries. Once a query gives nothing it is not repeated, and the units left count as
    // unknown.
    for (std::uint16_t n : UnitsWithDeviceFiles(dir)) {
        // Asked again just before each unit is opened, as programs come and go meanwhile.
        if (openers && !std::exchange(first, false)) openers = QueryOpeners();
        JsonObject entry;
        entry.number("unit", n);
        std::string line = "unit " + std::to_string(n) + ": ";
        auto reason = ReasonNotToOpen(openers, n);
        if (reason && !openAnyway) {
            // null says that opening was not tried, where false says that it was tried and failed.
            entry.add("openable", "null").text("not_opened", *reason);
            line += "not opened: " + *reason + kOpenAnyway;
            AddOpeners(openers, n, entry, line);
            entries.push_back(json ? entry.str() : line);
            continue;
        }
        try {
            Unit unit(n);
            Identification id = Identify(unit);
            // Filled only after Identify has returned, so a failure cannot leave both a true and a
            // false openable in the entry.
            entry.boolean("openable", true)
                .text("vendor", id.vendor)
                .text("device", id.device)
                .text("version", id.version);
            line += id.vendor + " " + id.device + " " + id.version;
        } catch (const CommandError& error) {
            entry.boolean("openable", false).text("error", error.what());
            line += std::string("cannot be opened: ") + error.what();
        }
        // These openers were asked for before the opening above, so this command's own opening is
        // not among them.
        AddOpeners(openers, n, entry, line);
        entries.push_back(json ? entry.str() : line);
    }
    if (json) {
        // No units give [] and nothing else, so the output stays valid JSON; the explanation is
        // for text only.
        std::string array = "[";
        for (std::size_t i = 0; i < entries.size(); ++i) array += (i ? "," : "") + entries[i];
        std::printf("%s]\n", array.c_str());
        return;
    }
    if (entries.empty()) SayNoUnits(dir, openers.has_value());
    for (const auto& line : entries) std::printf("%s\n", line.c_str());
}

std::string PackedVersion(std::uint32_t packed) {
    return std::to_string(BRVX_VERSION_MAJOR(packed)) + "." +
           std::to_string(BRVX_VERSION_MINOR(packed));
}

// Says that the unit was not opened, and why; the openers where the driver tells them.
void SayNotOpened(std::uint16_t device, const std::optional<OpenersByUnit>& openers,
                  const std::string& reason, bool json) {
    // AddOpeners fills the JSON and the text together, so both are built and one is printed.
    JsonObject out;
    std::string text = "unit " + std::to_string(device) + ": not opened: " + reason + kOpenAnyway;
    out.number("unit", device).boolean("opened", false).text("not_opened", reason);
    AddOpeners(openers, device, out, text);
    std::printf("%s\n", json ? out.str().c_str() : text.c_str());
}

void Info(std::uint16_t device, bool json, bool openAnyway) {
    LoadLibrary();  // a namespace or library that cannot be used is said first
    // A unit with no device file is said as the opening says it.
    if (!openAnyway && HasDeviceFile(NamespaceDirectory(), device)) {
        // Asked right before the opening, since programs come and go. With --open this is skipped
        // altogether.
        auto openers = QueryOpeners();
        if (auto reason = ReasonNotToOpen(openers, device))
            return SayNotOpened(device, openers, *reason, json);
    }
    Unit unit(device);
    Identification id = Identify(unit);
    std::uint8_t watchdog = 0;
    std::uint32_t type = 0, sw = 0, directions = 0, libraryVersion = 0, driverVersion = 0;
    unit.check("BrvxGetUnitType", [&] { return BrvxGetUnitType(device, &type); });
    unit.check("BrvxGetSwitchValue", [&] { return BrvxGetSwitchValue(device, &sw); });
    unit.check("BrvxGetDirections", [&] { return BrvxGetDirections(device, &directions); });
    unit.check("BrvxGetWdtStatus", [&] { return BrvxGetWdtStatus(device, &watchdog); });
    // 1 is success. A failure only costs the version details, so this call does not go through
    // check as the others do.
    bool versions = BrvxGetVersion(&libraryVersion, &driverVersion) == 1;
    // Bit n of directions belongs to port index n, and a set bit means input: with 0x02 only index
    // 1 is "in". The last port gets no trailing space.
    std::string ports;
    for (unsigned port = 0; port < kPortCount; ++port)
        ports += PortName(port) + "=" + ((directions >> port & 1) ? "in" : "out") +
                 (port + 1 < kPortCount ? " " : "");
    // Both forms below take two watchdog flags from one status byte: bit 0 is running, bit 1 is
    // timed out, so 3 sets both and 2 reads "stopped, timed out".
    if (json) {
        JsonObject out;
        out.number("unit", device)
            .boolean("opened", true)
            .text("vendor", id.vendor)
            .text("device", id.device)
            .text("version", id.version)
            .number("command_block_size", id.record.cbCdb)
            .number("status_block_size", id.record.cbSdb)
            .number("buffer_size", id.record.cbBuff)
            .number("unit_type", type)
            .number("switch_value", sw)
            .number("directions", directions)
            .boolean("watchdog_running", watchdog & 1)
            .boolean("watchdog_timed_out", watchdog & 2);
        // Without versions the two members are left out rather than written as null.
        if (versions)
            out.text("library_version", PackedVersion(libraryVersion))
                .text("driver_version", PackedVersion(driverVersion));
        std::printf("%s\n", out.str().c_str());
        return;
    }
    std::printf("unit %u: %s %s %s\n", device, id.vendor.c_str(), id.device.c_str(),
                id.version.c_str());
    std::printf("  blocks %u/%u bytes, buffer %u bytes\n", id.record.cbCdb, id.record.cbSdb,
                id.record.cbBuff);
    std::printf("  unit type %s, switch value %s\n", Hex(type).c_str(), Hex(sw).c_str());
    std::printf("  directions %s: %s\n", Hex(directions).c_str(), ports.c_str());
    std::printf("  watchdog %s%s\n", watchdog & 1 ? "running" : "stopped",
                watchdog & 2 ? ", timed out" : "");
    // BrvxGetVersion names no unit, so its error is asked for with BRVX_ANY_DEVICE.
    if (versions)
        std::printf("  library %s, driver %s\n", PackedVersion(libraryVersion).c_str(),
                    PackedVersion(driverVersion).c_str());
    else
        std::printf("  versions unknown: error %d (%s)\n", BrvxGetLastError(BRVX_ANY_DEVICE),
                    ErrorCodeText(BrvxGetLastError(BRVX_ANY_DEVICE)));
}

const char* const kOpenHelp =
    "Open a unit that other programs have open (or that the driver does not say is free) all the "
    "same: the opening turns the unit's input filter off";

}  // namespace

// Only sets the subcommands up; the callbacks run later, while the caller parses the command line,
// so status must outlive that parse.
void AddListInfoCommands(CLI::App& app, int& status) {
    auto* list = app.add_subcommand(
        "list",
        "Every unit with a device file: its identification (a unit other programs have open is "
        "not opened, see --open) and who has it open");
    // CLI11 keeps references to these values and writes them during the parse, after this function
    // has returned. The callback's copies of the shared pointers keep them alive until then.
    auto listJson = std::make_shared<bool>(false);
    auto listOpen = std::make_shared<bool>(false);
    list->add_flag("--json", *listJson, "One JSON array");
    list->add_flag("--open", *listOpen, kOpenHelp);
    list->callback([listJson, listOpen, &status] {
        List(*listJson, *listOpen);
        status = kExitOk;
    });

    auto* info = app.add_subcommand(
        "info",
        "A unit's identification, type, switch value, directions, watchdog and versions (a unit "
        "other programs have open is not opened, see --open)");
    auto unit = std::make_shared<std::string>();
    auto infoJson = std::make_shared<bool>(false);
    info->add_option("UNIT", *unit, kUnitHelp)->required();
    auto infoOpen = std::make_shared<bool>(false);
    info->add_flag("--json", *infoJson, "One JSON object");
    info->add_flag("--open", *infoOpen, kOpenHelp);
    info->callback([unit, infoJson, infoOpen, &status] {
        Info(ParseUnit(*unit), *infoJson, *infoOpen);
        // Also the result for a unit left unopened: Info then returns normally after saying why.
        status = kExitOk;
    });
}

}  // namespace brvx::cli
