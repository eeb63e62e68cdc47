// The watchdog: cycle, reset, time-over outputs and status.
#include "brevonix.h"
#include "commands.h"

using namespace brvx::lib;

extern "C" BRVX_API int32_t BrvxSetWdt(uint32_t device, uint8_t cycle) {
    if (cycle > BRVX_MAX_WDT_CYCLE) return RejectArgument(device, BRVX_INVALID_ARGUMENT);
    if (!SendCommand(device, OP_SET_WDT, {{kParamCycle, cycle}})) return 0;
    return SendCommand(device, OP_SET_WDT_END);
}

extern "C" BRVX_API int32_t BrvxResetWdt(uint32_t device) {
    return SendCommand(device, OP_RESET_WDT);
}

extern "C" BRVX_API int32_t BrvxSetDefaultOutput(uint32_t device, uint32_t port, uint8_t value) {
    if (port >= kPortCount) return RejectArgument(device, BRVX_INVALID_PORT);
    // Bytes 16 to 21 (kParamFirstTimeOver + port) hold one time-over value per port; only the
    // addressed port's is filled.
    return SendCommand(device, OP_SET_DEFAULT_OUTPUT,
                       {{kParamPort, LowByte(port)}, {kParamFirstTimeOver + port, value}});
}

extern "C" BRVX_API int32_t BrvxGetWdtStatus(uint32_t device, uint8_t* status) {
    if (status == nullptr) return RejectArgument(device, BRVX_INVALID_ARGUMENT);
    *status = 0;
    return QueryByte(device, OP_GET_WDT_STATUS, {}, status);
}
