// One Modbus request answered from the unit it names: its PDU checked against the length its
// frame gave, carried out with the library's calls, and answered with a reply PDU (a normal
// reply or an exception).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "unit_pool.h"

namespace brvx::gateway {

struct Request;

// A reply PDU: function code and data, at most 253 bytes.
inline constexpr std::size_t kMaxPdu = 253;

// The diagnostic counters of function code 8, for the whole gateway (16 bits, wrapping).
struct DiagnosticCounters {
    std::atomic<std::uint16_t> busMessages{0};     // frames received
    std::atomic<std::uint16_t> busErrors{0};       // frames refused for their header
    std::atomic<std::uint16_t> exceptions{0};      // exception replies
    std::atomic<std::uint16_t> serverMessages{0};  // requests carried out or refused
    std::atomic<std::uint16_t> noResponse{0};      // replies that could not be sent
    void clear();
};

// What one request was, for the trace.
struct RequestSummary {
    std::uint8_t unitId = 0;
    std::uint8_t function = 0;
    std::uint16_t address = 0;
    std::uint16_t count = 0;
    Outcome outcome = kDone;
};

class RequestHandler {
  public:
    RequestHandler(UnitPool& units, DiagnosticCounters& counters, bool readOnly)
        : units_(units), counters_(counters), readOnly_(readOnly) {}

    // Answers the PDU of `length` bytes (function code first) sent to unitId; writes the reply
    // PDU to reply (kMaxPdu bytes) and returns its length.
    std::size_t answer(std::uint8_t unitId, const std::uint8_t* pdu, std::size_t length,
                       std::uint8_t* reply, RequestSummary& summary);

  private:
    // Why a parsed request is refused before its unit is asked: a unit identifier the gateway
    // does not serve, a write to a read-only gateway, addresses outside the map.
    Outcome refusal(const Request& request) const;

    UnitPool& units_;
    DiagnosticCounters& counters_;
    bool readOnly_;
};

// The gateway's version text, as --version and the device identification give it.
const char* GatewayVersion();

}  // namespace brvx::gateway
