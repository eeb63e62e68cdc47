/*
 * Keeps the plugged units in a map by device number and passes each call on to the unit it names.
 * mutex_ guards the map and the settings handed to new units, while a unit's own mutex guards its
 * state. Where both are needed, mutex_ is taken first, and keeping that order prevents a deadlock.
 * plug() starts a unit before it enters the map and unplug() takes it out before stopping it, so a
 * unit found there has been started.
 */
#include "unit_server.h"

#include <filesystem>

#include "brevonix/protocol/names.h"
#include "control_channel.h"
#include "control_requests.h"
#include "served_unit.h"

namespace brvx::sim {

namespace {

std::string DevicePathIn(const std::string& dir, unsigned device) {
    return dir + "/" + protocol::DeviceFileName(device);
}

}  // namespace

UnitServer::UnitServer(std::string namespaceDir, const SimClock& clock, Logger logger)
    : namespace_(std::move(namespaceDir)), clock_(clock), logger_(std::move(logger)) {}

void UnitServer::log(const std::string& line) {
    if (logger_) logger_(line);
}

// The caller must hold mutex_ and may use the pointer only while holding it, because unplug() can
// take the unit out and destroy it once the lock is free.
ServedUnit* UnitServer::unitOf(unsigned device) {
    auto it = units_.find(device);
    return it == units_.end() ? nullptr : it->second.get();
}

// The action runs with both mutexes held and neither is recursive, so it must not call a
// UnitServer method that locks mutex_.
bool UnitServer::withUnit(unsigned device, const std::function<void(ServedUnit&)>& action) {
    std::lock_guard lock(mutex_);
    ServedUnit* unit = unitOf(device);
    if (!unit) return false;
    std::lock_guard unitLock(unit->mutex);
    action(*unit);
    return true;
}

// False means a number out of range, a unit already plugged or a failed start. mutex_ is held
// throughout, so two calls for the same number cannot both get past the check.
bool UnitServer::plug(unsigned device) {
    if (device >= BRVX_MAX_DEVICES) return false;
    std::lock_guard lock(mutex_);
    if (unitOf(device)) return false;
    auto unit = std::make_unique<ServedUnit>(device, clock_);
    // The callback holds this, so the unit must not outlive the server. log() takes no lock and
    // can therefore run while mutex_ is held.
    unit->log = [this](const std::string& line) { log(line); };
    // The settings go in before start(), so that no connection is served with other values.
    unit->wire.setByteLimit(wireLogBytes_);
    unit->marksReplies = !plainReplies_;
    if (!unit->start(DevicePathIn(namespace_, device))) {
        unit->stop();
        return false;
    }
    units_[device] = std::move(unit);
    log("unit " + std::to_string(device) + ": plugged");
    return true;
}

bool UnitServer::unplug(unsigned device) {
    std::unique_ptr<ServedUnit> unit;
    {
        // The lock covers only the removal from the map, so calls for other units need not wait
        // while this one stops.
        std::lock_guard lock(mutex_);
        auto it = units_.find(device);
        if (it == units_.end()) return false;
        unit = std::move(it->second);
        units_.erase(it);
    }
    // Connections first, so transfers on open handles fail; then the file, so watchers see it go.
    unit->stop();
    std::error_code ignored;
    std::filesystem::remove(DevicePathIn(namespace_, device), ignored);
    log("unit " + std::to_string(device) + ": unplugged");
    return true;
}

bool UnitServer::isPlugged(unsigned device) {
    std::lock_guard lock(mutex_);
    return unitOf(device) != nullptr;
}

bool UnitServer::driveInput(unsigned device, unsigned port, std::uint8_t value) {
    if (port >= kPortCount) return false;
    return withUnit(device, [&](ServedUnit& unit) { unit.driveInput(port, value); });
}

bool UnitServer::setReplyMarks(unsigned device, bool on) {
    return withUnit(device, [on](ServedUnit& unit) { unit.marksReplies = on; });
}

void UnitServer::setPlainReplies(bool on) {
    std::lock_guard lock(mutex_);
    plainReplies_ = on;
}

std::string UnitServer::show(std::optional<unsigned> device) {
    std::lock_guard lock(mutex_);
    std::string text;
    for (auto& [number, unit] : units_) {
        if (device && *device != number) continue;
        std::size_t clients = unit->connectedClients();
        std::lock_guard unitLock(unit->mutex);
        text += "unit " + std::to_string(number) + " (" + std::to_string(clients) +
                " connected client" + (clients == 1 ? "" : "s") + ", " +
                std::to_string(unit->exchanges.load()) + " exchanges, " +
                std::to_string(unit->faults.size()) + " faults)\n";
        text += unit->model.describe();
    }
    // A unit that matches adds at least its heading, so empty text means that none did.
    if (text.empty()) text = device ? "no unit " + std::to_string(*device) + "\n" : "no units\n";
    return text;
}

// An unplugged number gives an empty map, whereas a plugged unit gets an entry even when its list
// is empty.
std::map<unsigned, std::vector<Opener>> UnitServer::openers(std::optional<unsigned> device) {
    std::lock_guard lock(mutex_);
    std::map<unsigned, std::vector<Opener>> found;
    for (auto& [number, unit] : units_)
        if (!device || *device == number) found[number] = unit->openers();
    return found;
}

bool UnitServer::addFault(unsigned device, const Fault& fault) {
    return withUnit(device, [&](ServedUnit& unit) { unit.faults.push_back(fault); });
}

bool UnitServer::clearFaults(unsigned device) {
    return withUnit(device, [](ServedUnit& unit) { unit.faults.clear(); });
}

std::vector<WireRecord> UnitServer::wireLog(unsigned device) {
    std::vector<WireRecord> records;
    withUnit(device, [&](ServedUnit& unit) { records = unit.wire.records(); });
    return records;
}

std::size_t UnitServer::wireLogLimit() {
    std::lock_guard lock(mutex_);
    return wireLogBytes_;
}

// The limit is stored for later units and applied to present ones under one hold of mutex_, so a
// unit plugged at the same moment gets it either way.
void UnitServer::setWireLogLimit(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    wireLogBytes_ = bytes;
    for (auto& entry : units_) {
        std::lock_guard unitLock(entry.second->mutex);
        entry.second->wire.setByteLimit(bytes);
    }
}

void UnitServer::clearWireLog(unsigned device) {
    withUnit(device, [](ServedUnit& unit) { unit.wire.clear(); });
}

// The counter is read with load(), without the unit's mutex; mutex_ keeps the unit from being
// destroyed meanwhile. 0 also stands for an unplugged unit.
long UnitServer::interleavings(unsigned device) {
    std::lock_guard lock(mutex_);
    ServedUnit* unit = unitOf(device);
    return unit ? unit->interleavings.load() : 0;
}

long UnitServer::exchanges(unsigned device) {
    std::lock_guard lock(mutex_);
    ServedUnit* unit = unitOf(device);
    return unit ? unit->exchanges.load() : 0;
}

std::string UnitServer::control(const std::string& request) {
    return AnswerControlRequest(*this, request);
}

UnitServer::~UnitServer() {
    stopControl();
    // The numbers are copied because unplug() locks mutex_ itself and erases from units_, which
    // would break a loop over the map.
    std::vector<unsigned> devices;
    {
        std::lock_guard lock(mutex_);
        for (auto& entry : units_) devices.push_back(entry.first);
    }
    for (unsigned device : devices) unplug(device);
}

}  // namespace brvx::sim
