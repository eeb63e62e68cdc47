// What a device file takes from its unit: data phases and status blocks, and what it drops.
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "brevonix/platform/device_file.h"
#include "brevonix/protocol/blocks.h"
#include "brevonix/protocol/names.h"
#include "device_transfer.h"
#include "wall_clock.h"

namespace brvx::platform {
namespace {

using namespace linux_impl::wall_clock;
using linux_impl::CallBeforeDeadline;
using linux_impl::NewDeadline;
using linux_impl::QueuedAtNs;
constexpr std::size_t kPlace = protocol::kMaxMessage;

// A data phase from the unit: message i goes to place i, at i * kPlace, of at most kPlace bytes.
struct Places {
    unsigned char* data;
    std::size_t length;
    std::size_t count() const { return (length + kPlace - 1) / kPlace; }
    unsigned char* at(std::size_t i) const { return data + i * kPlace; }
    std::size_t sizeOf(std::size_t i) const { return std::min(kPlace, length - i * kPlace); }
    // Place i's bytes move to place i - 1; what they do not fill there is zero, as after a
    // message shorter than its place.
    void moveDown(std::size_t i) const {
        std::memmove(at(i - 1), at(i), sizeOf(i));
        std::memset(at(i - 1) + sizeOf(i), 0, sizeOf(i - 1) - sizeOf(i));
    }
};

}  // namespace

// One message into size bytes (or peeked at, by flags), against the exchange's deadline. Judged
// as a reply when it may be a status block.
bool DeviceFile::receiveOne(unsigned char* into, std::size_t size, int flags, Received& got) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    iovec part{into, size};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t length =
        CallBeforeDeadline(fd_, deadline_, [&] { return recvmsg(fd_, &message, flags); });
    if (length < 0) return fail(errno == EAGAIN ? ETIMEDOUT : errno);
    // The end of the connection and an empty message look alike here; neither is a reply.
    if (length == 0) return fail(ECONNRESET);
    got.length = static_cast<std::size_t>(length);
    got.truncated = (message.msg_flags & MSG_TRUNC) != 0 || got.length > size;
    auto queuedAt = QueuedAtNs(message);
    bool early = queuedAt && *queuedAt < exchangeStartNs_;
    bool clockSet = early && WallClockStepped(exchangeClockOffsetNs_, ReadWallClock().offsetNs);
    got.queuedBefore = early && !clockSet;
    got.timeUnknown = clockSet;
    bool wholeBlock = !got.truncated && got.length == protocol::kBlockSize;
    got.reply = wholeBlock ? judgeReply(into, got.length) : Reply::Unnumbered;
    return true;
}

// A message that is not the exchange's: a late duplicate of an earlier reply is only dropped;
// anything else means the connection is out of step, and it is replaced after this exchange.
void DeviceFile::dropStray(Reply reply) {
    if (reply != Reply::Earlier) markOutOfStep();
}

bool DeviceFile::peekMessage(Received& next) {
    unsigned char head[protocol::kBlockSize];
    return receiveOne(head, sizeof head, MSG_PEEK | MSG_TRUNC, next);
}

bool DeviceFile::discardMessage(Reply reply) {
    unsigned char byte;
    Received dropped;
    if (!receiveOne(&byte, 1, MSG_TRUNC, dropped)) return false;
    dropStray(reply);
    return true;
}

// The status block answering the command block written last. From a unit that numbers its
// replies, only its own; from one that does not, the first message queued after the exchange
// began (when the wall clock was set meanwhile it cannot tell: the exchange fails rather than
// take an old message).
bool DeviceFile::readBlock(void* block, std::size_t size) {
    auto* into = static_cast<unsigned char*>(block);
    deadline_ = NewDeadline();
    for (;;) {
        Received got;
        if (!receiveOne(into, size, 0, got)) return false;
        if (got.reply == Reply::Own) return true;
        bool stray = numbered_ || got.reply != Reply::Unnumbered || got.queuedBefore;
        if (stray) {
            dropStray(got.reply);
            continue;
        }
        if (got.timeUnknown) return fail(ESTALE);
        if (got.truncated) return fail(EMSGSIZE);
        std::memset(into + got.length, 0, size - got.length);
        return true;
    }
}

bool DeviceFile::readData(void* data, std::size_t length) {
    auto* bytes = static_cast<unsigned char*>(data);
    return numbered_ ? readNumberedData(bytes, length) : readPlainData(bytes, length);
}

// A unit that does not number its replies: each message queued after the exchange began is the
// next piece of the data phase. One queued before it is dropped, and the connection is replaced
// afterwards; if the wall clock was set meanwhile the time cannot tell, and the exchange fails.
bool DeviceFile::readPlainData(unsigned char* data, std::size_t length) {
    for (Places places{data, length}; places.length > 0;) {
        std::size_t size = places.sizeOf(0);
        deadline_ = NewDeadline();
        Received got;
        if (!receiveOne(places.at(0), size, 0, got)) return false;
        if (got.queuedBefore) {
            markOutOfStep();
            continue;
        }
        if (got.timeUnknown) return fail(ESTALE);
        if (got.truncated) return fail(EMSGSIZE);
        std::memset(places.at(0) + got.length, 0, size - got.length);
        places.data += size;
        places.length -= size;
    }
    return true;
}

// A unit that numbers its replies sends an exchange's data messages and then its own status block,
// which readBlock() takes. Whatever came in front of the data (a late duplicate, a stray message)
// shows when the message after the last place is not that status block: everything taken was one
// message early, so the places move down by one and the first is dropped. A message too long for
// the next place makes the same move, or is dropped when no place can take it. Only the progress
// of the data restarts the deadline.
bool DeviceFile::readNumberedData(unsigned char* data, std::size_t length) {
    const Places places{data, length};
    std::size_t filled = 0;
    std::size_t mostFilled = 0;
    std::uint64_t earlier = 0;  // bit i: place i holds an earlier exchange's status block
    deadline_ = NewDeadline();
    for (;;) {
        Received next;
        if (!peekMessage(next)) return false;
        if (next.reply == Reply::Own) return filled == places.count() || fail(EPROTO);
        if (next.queuedBefore) {
            if (!discardMessage(next.reply)) return false;
            continue;
        }
        while (filled > 0 && (filled == places.count() || next.length > places.sizeOf(filled))) {
            dropStray((earlier & 1) != 0 ? Reply::Earlier : Reply::Other);
            for (std::size_t i = 1; i < filled; ++i) places.moveDown(i);
            earlier >>= 1;
            --filled;
        }
        if (next.length > places.sizeOf(filled)) {
            if (!discardMessage(next.reply)) return false;
            continue;
        }
        Received got;
        if (!receiveOne(places.at(filled), places.sizeOf(filled), 0, got)) return false;
        if (got.truncated) return fail(EMSGSIZE);
        std::memset(places.at(filled) + got.length, 0, places.sizeOf(filled) - got.length);
        if (got.reply == Reply::Earlier && filled < 64) earlier |= std::uint64_t{1} << filled;
        if (++filled > mostFilled) {
            mostFilled = filled;
            deadline_ = NewDeadline();
        }
    }
}

}  // namespace brvx::platform
