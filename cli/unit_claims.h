// What watch, record and monitor change on a unit that other programs may share: each change is
// put back at the end only where the unit still holds what the command left, so that a change
// another program made meanwhile stays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "openers.h"

namespace brvx::cli {

// INTERVAL[:COUNT]: interval code 0 to 5, count 0 to 255 (default 1).
FilterSetting ParseFilterSetting(const std::string& text);
// "1:1"
std::string FilterText(const FilterSetting& setting);

// The direction bits a command flips. The library sets the whole mask at once: the end reads it
// again and flips back only the bits that still hold what the command left.
class DirectionClaim {
  public:
    // found: the mask when the command began.
    explicit DirectionClaim(std::uint32_t found) : found_(found), left_(found) {}
    // The mask the command has just set.
    void left(std::uint32_t directions) { left_ = directions; }
    std::uint32_t found() const { return found_; }
    // The mask to set at the end, given the one the unit has now; equal to now when nothing is
    // to be put back.
    std::uint32_t restored(std::uint32_t now) const;
    // Reads the mask and puts back what is due; false when a call failed.
    bool putBack(std::uint16_t device) const;

  private:
    std::uint32_t found_;
    std::uint32_t left_;
};

// An input filter a command was asked for. The library cannot read a unit's filter; the driver
// shows it on its control channel. The end puts back the filter found only when the driver shows
// the command's own still in place: where it does not tell, the filter is left as it is.
class FilterClaim {
  public:
    // Reads the filter the unit has, then sets wanted; throws when the setting fails.
    FilterClaim(std::uint16_t device, FilterSetting wanted);
    // Puts back what was found where the command's own filter still holds; false when a call
    // failed.
    bool putBack() const;

  private:
    std::uint16_t device_;
    FilterSetting wanted_;
    std::optional<FilterSetting> found_;
};

}  // namespace brvx::cli
