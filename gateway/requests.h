// One Modbus request answered from the unit it names: checked, carried out with the library's
// calls, and answered with libmodbus (a normal reply or an exception).
#pragma once

#include <modbus/modbus.h>

#include <cstdint>

#include "unit_pool.h"

namespace brvx::gateway {

class RequestHandler {
  public:
    RequestHandler(UnitPool& units, bool readOnly) : units_(units), readOnly_(readOnly) {}

    // Answers the request of `length` bytes in `query`; false when the reply could not be sent.
    bool answer(modbus_t* connection, const std::uint8_t* query, int length,
                modbus_mapping_t* mapping);

  private:
    UnitPool& units_;
    bool readOnly_;
};

// A mapping sized to the register map, for one connection's replies.
modbus_mapping_t* NewReplyMapping();

}  // namespace brvx::gateway
