// The one-byte query through the library and the driver's answer to it, each against its bare
// round trip, and what the ways of telling a stale reply cost.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "brevonix.h"
#include "perf_bare_client.h"
#include "perf_rows.h"

namespace brvx::perf {

using bench::MicrosPerOp;
using bench::Summarise;
using platform::SeqpacketSocket;

namespace {

// A raw connection to a device file, to price the ways of telling a reply from a message that was
// already waiting: a peek before each command, or kernel time stamps with the wall clock's offset
// from the monotonic clock read at the start of each exchange (as the library does).
class StalenessClient {
  public:
    enum class Check { None, Peek, Stamps };
    StalenessClient(const std::string& path, Check check) : check_(check) {
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        int on = 1;
        if (check == Check::Stamps) setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot reach " + path);
    }
    ~StalenessClient() { close(fd_); }
    StalenessClient(const StalenessClient&) = delete;
    StalenessClient& operator=(const StalenessClient&) = delete;

    void exchange() {
        unsigned char block[24] = {'B', 'R', 'V', 'C'};
        block[14] = 0x20;
        std::int64_t startNs = 0;
        if (check_ == Check::Peek) {
            unsigned char byte;
            if (recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) ++waiting;
        } else if (check_ == Check::Stamps) {
            timespec monotonic{}, wall{}, again{};
            clock_gettime(CLOCK_MONOTONIC, &monotonic);
            clock_gettime(CLOCK_REALTIME, &wall);
            clock_gettime(CLOCK_MONOTONIC, &again);
            startNs = wall.tv_sec * 1'000'000'000LL + wall.tv_nsec;
        }
        send(fd_, block, sizeof block, MSG_NOSIGNAL);
        unsigned char status[24];
        iovec part{status, sizeof status};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = check_ == Check::Stamps ? sizeof control : 0;
        recvmsg(fd_, &message, 0);
        if (check_ != Check::Stamps) return;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            if (stamp.tv_sec * 1'000'000'000LL + stamp.tv_nsec < startNs) ++waiting;
        }
    }
    long waiting = 0;  // so that the checks cannot be optimised away

  private:
    Check check_;
    int fd_ = -1;
};

// What each way of finding a message that was already waiting costs a bare round trip.
void StalenessRows(const Setup& setup, int n) {
    using Check = StalenessClient::Check;
    StalenessClient plain(setup.path(0), Check::None);
    for (auto [check, name] :
         {std::pair{Check::Peek, "a non-blocking peek before each command"},
          std::pair{Check::Stamps, "kernel time stamps, wall clock checked by the monotonic"}}) {
        StalenessClient checked(setup.path(0), check);
        std::vector<double> with, without;
        auto ratios = RatioRounds(
            setup.rounds,
            [&] {
                with.push_back(MicrosPerOp(n, [&] { checked.exchange(); }));
                return with.back();
            },
            [&] {
                without.push_back(MicrosPerOp(n, [&] { plain.exchange(); }));
                return without.back();
            });
        Row row{std::string("bare round trip with ") + name, "bare SEQPACKET round trip",
                "(reported)", Summarise(ratios)};
        row.met = true;
        row.detail = Versus(Summarise(with).median, Summarise(without).median);
        Report(row);
    }
}

// The driver's own cost: its answer to the same query against an echo of the block.
void DriverAnswerRow(const Setup& setup, BareClient& bare, int n) {
    std::string echoPath = setup.dir + "/echo-bench";
    auto echoListener = SeqpacketSocket::listen(echoPath);
    std::atomic<bool> echoing{true};
    std::thread echo([&] {
        auto peer = echoListener->accept(5000);
        unsigned char block[24];
        while (peer && echoing && peer->receive(block, 24) == 24) peer->send(block, 24);
    });
    auto echoClient = SeqpacketSocket::connect(echoPath);
    unsigned char block[24] = {'B', 'R', 'V', 'C'};
    std::vector<double> driverTimes, echoTimes;
    auto driverRatios = RatioRounds(
        setup.rounds,
        [&] {
            driverTimes.push_back(MicrosPerOp(n, [&] { bare.exchange(0x20); }));
            return driverTimes.back();
        },
        [&] {
            echoTimes.push_back(MicrosPerOp(n, [&] {
                echoClient->send(block, 24);
                echoClient->receive(block, 24);
            }));
            return echoTimes.back();
        });
    echoing = false;
    echoClient.reset();
    echo.join();
    Row driverRow{"the driver's answer to a one-byte query", "bare SEQPACKET echo of the block",
                  "(reported)", Summarise(driverRatios)};
    driverRow.met = true;
    driverRow.detail = Versus(Summarise(driverTimes).median, Summarise(echoTimes).median);
    Report(driverRow);
}

}  // namespace

void QueryRows(const Setup& setup) {
    std::uint16_t device = 0;
    BrvxCreate(&device, nullptr, 0);
    BareClient bare(setup.path(0));
    std::uint8_t value;
    const int n = setup.quick ? 300 : 1000;
    std::vector<double> lib, raw;
    auto ratios = RatioRounds(
        setup.rounds,
        [&] {
            lib.push_back(MicrosPerOp(n, [&] { BrvxInPort(0, 1, &value); }));
            return lib.back();
        },
        [&] {
            raw.push_back(MicrosPerOp(n, [&] { bare.exchange(0x20); }));
            return raw.back();
        });
    Row row{"one-byte query through the library (BrvxInPort)",
            "bare SEQPACKET round trip, same driver", "at most 1.10x", Summarise(ratios)};
    row.met = row.ratio.median <= 1.10;
    row.detail = Versus(Summarise(lib).median, Summarise(raw).median);
    Report(row);

    DriverAnswerRow(setup, bare, n);
    StalenessRows(setup, n);
    ReportAllocations("heap allocations per exchange", "exchanges",
                      [&](int) { BrvxInPort(0, 1, &value); });
    BrvxClose(0);
}

}  // namespace brvx::perf
