/*
 * Serves function code 8 from the shared atomic counters. Diagnose takes the request's address
 * word as the sub-function, refuses an unknown one before looking at the data, and writes its
 * answer from the fourth reply byte on, leaving the first three untouched.
 */
#include <modbus/modbus.h>

#include <atomic>
#include <cstring>
#include <iterator>

#include "tables.h"

namespace brvx::gateway {

// Each counter is stored on its own, so a concurrent reader can see some cleared and others not
// yet.
void DiagnosticCounters::clear() {
    busMessages = 0;
    busErrors = 0;
    exceptions = 0;
    serverMessages = 0;
    noResponse = 0;
}

namespace {

constexpr std::uint16_t kEcho = 0;
constexpr std::uint16_t kClearCounters = 10;
constexpr std::uint16_t kFirstCounter = 11;

// Sub-functions 11 to 15, in order.
constexpr std::atomic<std::uint16_t> DiagnosticCounters::*kCounters[] = {
    &DiagnosticCounters::busMessages, &DiagnosticCounters::busErrors,
    &DiagnosticCounters::exceptions, &DiagnosticCounters::serverMessages,
    &DiagnosticCounters::noResponse};
// One past the last sub-function, 11 + 5 = 16; it follows the table's size.
constexpr std::uint16_t kCounterEnd = kFirstCounter + std::size(kCounters);

}  // namespace

// Function code 8: sub-function 0 echoes its data; 10 clears the counters; 11 to 15 read them.
Outcome Diagnose(const Request& request, DiagnosticCounters& counters, std::uint8_t* reply,
                 std::size_t& length) {
    std::uint16_t sub = request.address;
    if (sub == kEcho) {
        std::memcpy(reply + 3, request.data, request.dataLength);
        length = 3 + request.dataLength;
        return kDone;
    }
    if (sub != kClearCounters && (sub < kFirstCounter || sub >= kCounterEnd))
        return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    if (request.dataLength != 2 || Word(request.data) != 0)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    if (sub == kClearCounters) counters.clear();
    std::uint16_t value = 0;  // clearing answers 0
    // Sub-function 13 reads entry 2, the exceptions; 10 lies below the range and keeps the 0.
    if (sub >= kFirstCounter)
        value = (counters.*kCounters[sub - kFirstCounter]).load(std::memory_order_relaxed);
    PutWord(reply + 3, value);
    length = 5;
    return kDone;
}

}  // namespace brvx::gateway
