/*
 * Turns accepted input changes into per-connection trigger flags and latched bytes. A change
 * passes through the hit test for each connection in turn; a hit raises the port's bit, latches
 * the new value and signals the listener only if the bit was down. Fetching or setting a condition
 * lowers the bit, so the next hit signals again. Ports index fixed arrays unchecked, so callers
 * must pass one below kPortCount.
 */
#include "trigger_state.h"

#include <cstdio>

#include "brevonix.h"
#include "brevonix/tools/value_grammar.h"

namespace brvx::sim {
namespace {

bool ConditionMet(const TriggerCondition& condition, std::uint8_t value) {
    switch (condition.mode) {
        case BRVX_TRG_AND:
            // Every masked bit must match: with mask 0x0F and data 0x05, 0xF5 meets it. A zero
            // mask is met by any value, so it never yields a hit.
            return (value & condition.mask) == (condition.data & condition.mask);
        case BRVX_TRG_OR:
            // One matching masked bit is enough: mask 0x03, data 0x01 and value 0x03 leave 0x01,
            // so it is met.
            return (~(value ^ condition.data) & condition.mask) != 0;
        default:
            return false;
    }
}

std::uint8_t PortBit(unsigned port) {
    return static_cast<std::uint8_t>(1u << port);
}

}  // namespace

bool IsHit(const TriggerCondition& condition, std::uint8_t before, std::uint8_t after) {
    if (condition.mode == BRVX_TRG_ALT) return ((before ^ after) & condition.mask) != 0;
    // Only the step from unmet to met counts; a change between two values that both meet the
    // condition is no hit.
    if (condition.mode == BRVX_TRG_AND || condition.mode == BRVX_TRG_OR)
        return ConditionMet(condition, after) && !ConditionMet(condition, before);
    return false;
}

void TriggerStates::setCondition(unsigned caller, unsigned port,
                                 const TriggerCondition& condition) {
    auto it = connections_.find(caller);
    if (it == connections_.end()) return;
    it->second.conditions[port] = condition;
    it->second.status &= static_cast<std::uint8_t>(~PortBit(port));
}

void TriggerStates::evaluate(unsigned port, std::uint8_t before, std::uint8_t after) {
    for (auto& [caller, connection] : connections_) {
        if (!IsHit(connection.conditions[port], before, after)) continue;
        // Read before the flag is raised below, or no hit would ever count as a gain.
        bool gained = (connection.status & PortBit(port)) == 0;
        if (!gained) ++connection.merged;
        connection.status |= PortBit(port);
        connection.data[port] = after;
        // Comes last so that the listener finds flag and byte in place. It must not detach this
        // connection, which would invalidate the loop's iterator.
        if (gained && onGain_) onGain_(caller);
    }
}

std::uint8_t TriggerStates::status(unsigned caller) const {
    auto it = connections_.find(caller);
    return it == connections_.end() ? 0 : it->second.status;
}

std::uint32_t TriggerStates::merged(unsigned caller) const {
    auto it = connections_.find(caller);
    return it == connections_.end() ? 0 : it->second.merged;
}

std::uint8_t TriggerStates::fetch(unsigned caller, unsigned port) {
    auto it = connections_.find(caller);
    if (it == connections_.end()) return 0;
    it->second.status &= static_cast<std::uint8_t>(~PortBit(port));
    // The byte stays latched, so fetching again without a new hit returns it again.
    return it->second.data[port];
}

std::string TriggerStates::describeConditions(unsigned port, unsigned directCaller) const {
    std::string text;
    char item[64];
    for (const auto& [caller, connection] : connections_) {
        const TriggerCondition& c = connection.conditions[port];
        if (c.mode == BRVX_TRG_NON) continue;
        std::string who = caller == directCaller ? "direct" : "#" + std::to_string(caller);
        std::snprintf(item, sizeof item, "%s%s %s mask 0x%02X data 0x%02X",
                      text.empty() ? "" : "  ", who.c_str(), tools::TriggerModeName(c.mode), c.mask,
                      c.data);
        text += item;
    }
    return text.empty() ? "NON mask 0x00 data 0x00" : text;
}

std::string TriggerStates::describeStatus(unsigned directCaller) const {
    std::string text;
    char item[32];
    for (const auto& [caller, connection] : connections_) {
        if (caller == directCaller) continue;
        std::snprintf(item, sizeof item, " #%u 0x%02X", caller, connection.status);
        text += item;
    }
    return text.empty() ? " (none open)" : text;
}

}  // namespace brvx::sim
