// Error codes: where a failure is recorded and how it is read back.
#pragma once

#include <cstdint>

namespace brvx::lib {

// Stores code in the slot named by the low 16 bits of device, or globally for numbers from 16 up.
void RecordError(std::uint32_t device, std::int32_t code);
void RecordGlobalError(std::int32_t code);

}  // namespace brvx::lib
