// Trigger conditions and the input filter.
#include "brevonix.h"
#include "commands.h"

using namespace brvx::lib;

extern "C" BRVX_API int32_t BrvxSetTrgCond(uint32_t device, uint32_t port,
                                           const BrvxTrgCond* condition) {
    if (condition == nullptr) return RejectArgument(device, BRVX_INVALID_ARGUMENT);
    // The port is not range-tested: the unit reports what it makes of it.
    return SendCommand(device, OP_SET_TRG_COND,
                       {{kParamPort, LowByte(port)},
                        {kParamTriggerMode, condition->mode},
                        {kParamTriggerMask, condition->mask},
                        {kParamTriggerData, condition->data}});
}

extern "C" BRVX_API int32_t BrvxSetFilter(uint32_t device, uint8_t interval, uint8_t count) {
    // Tested before anything is sent, so that a refused call leaves the unit untouched.
    if (interval > BRVX_MAX_FILTER_INTERVAL) return RejectArgument(device, BRVX_INVALID_ARGUMENT);
    if (!SendCommand(device, OP_SET_FILTER_COUNT, {{kParamCount, count}})) return 0;
    if (!SendCommand(device, OP_SET_FILTER_INTERVAL, {{kParamInterval, interval}})) return 0;
    return SendCommand(device, OP_SET_FILTER_END);
}

extern "C" BRVX_API int32_t BrvxReadFilterData(uint32_t device, uint32_t port, uint8_t* data) {
    if (port >= kPortCount) return RejectArgument(device, BRVX_INVALID_PORT);
    if (data == nullptr) return RejectArgument(device, BRVX_INVALID_ARGUMENT);
    *data = 0;
    std::uint8_t flagged = 0;
    if (!QueryByte(device, OP_GET_TRG_STATUS, {}, &flagged))
        return RejectArgument(device, BRVX_DATA_NOT_ACCORD);
    if (!(flagged & (1u << port))) return RejectArgument(device, BRVX_INVALID_ARGUMENT);
    return QueryByte(device, OP_GET_PORT_EVENT, {{kParamPort, LowByte(port)}}, data);
}
