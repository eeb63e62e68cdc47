// The client side of the control channel: one request, one reply, for the command line's
// subcommands and for replay.
#pragma once

#include <optional>
#include <string>

namespace brvx::sim {

// What a control exchange came to.
struct ControlReply {
    enum class Outcome { Answered, NoServer, NoAnswer } outcome;
    std::string text;  // the reply, when answered
};

// Sends one request to the server's control channel at `path` and waits for its reply, within
// timeoutMs in all. A server that is answering as many clients as it serves at once says it is
// busy: the request is sent again on a new connection until the time is up.
ControlReply ExchangeControl(const std::string& path, const std::string& request, int timeoutMs);

// The reply a server busy with other control clients gives.
inline constexpr const char* kControlBusyReply =
    "error: busy: other control requests are being answered; try again\n";

}  // namespace brvx::sim
