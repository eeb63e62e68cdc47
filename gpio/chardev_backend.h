// GPIO lines through the kernel's GPIO character devices (/dev/gpiochipN), uAPI v2.
#pragma once

#include "line_backend.h"

namespace brvx::gpio {

class ChardevBackend final : public LineBackend {
  public:
    // devDir: where the chips' device files are (/dev; a test may give another).
    explicit ChardevBackend(std::string devDir = "/dev") : devDir_(std::move(devDir)) {}

    ChipScan scanChips() override;
    std::optional<ChipInfo> chipAt(const std::string& path, std::string& error) override;
    std::optional<std::vector<LineInfo>> lines(const ChipInfo& chip, std::string& error) override;
    RequestOutcome request(const ChipInfo& chip, std::span<const LineSettings> lines,
                           const std::string& consumer) override;

  private:
    std::string devDir_;
};

}  // namespace brvx::gpio
