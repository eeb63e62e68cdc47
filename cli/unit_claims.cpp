/*
 * Parses and prints filter settings, and undoes a command's changes to directions and filter. Each
 * claim remembers what it found and what the command set, then compares that with the unit's
 * present state before writing anything back.
 */
#include "unit_claims.h"

#include "brevonix.h"
#include "unit.h"
#include "values.h"

namespace brvx::cli {

FilterSetting ParseFilterSetting(const std::string& text) {
    auto colon = text.find(':');
    auto interval = static_cast<std::uint8_t>(
        ParseNumber(text.substr(0, colon), BRVX_MAX_FILTER_INTERVAL, "filter interval code"));
    std::uint8_t count =
        colon == std::string::npos ? 1 : ParseByte(text.substr(colon + 1), "filter count");
    return {interval, count};
}

std::string FilterText(const FilterSetting& setting) {
    return std::to_string(setting.interval) + ":" + std::to_string(setting.count);
}

// With found 0x03, left 0x07 and now 0x0F, flipped is 0x04 and bit 2 is unchanged, so the result
// is 0x0B: bit 2 goes back, while bit 3, changed by someone else, stays.
std::uint32_t DirectionClaim::restored(std::uint32_t now) const {
    // Flipped by the command, and still as it left them.
    std::uint32_t flipped = found_ ^ left_;
    std::uint32_t unchanged = ~(now ^ left_);
    return now ^ (flipped & unchanged);
}

bool DirectionClaim::putBack(std::uint16_t device) const {
    if (found_ == left_) return true;
    std::uint32_t now = 0;
    if (!BrvxGetDirections(device, &now)) return false;
    std::uint32_t wanted = restored(now);
    return wanted == now || BrvxSetDirections(device, wanted);
}

FilterClaim::FilterClaim(std::uint16_t device, FilterSetting wanted)
    : device_(device), wanted_(wanted), found_(QueryFilter(device)) {
    if (!BrvxSetFilter(device, wanted.interval, wanted.count))
        ThrowCallError(device, "BrvxSetFilter", FailureCode(device));
}

bool FilterClaim::putBack() const {
    // An unknown original filter leaves nothing to put back, which counts as success.
    if (!found_ || *found_ == wanted_) return true;
    auto now = QueryFilter(device_);
    if (!now || *now != wanted_) return true;  // another program's filter, or not known
    return BrvxSetFilter(device_, found_->interval, found_->count);
}

}  // namespace brvx::cli
