// A unit's device file: a connection to the unit driver's SEQPACKET socket.
//
// Framing: a block is one message (a shorter one counts as transferred, its missing bytes zero; a
// longer one fails the transfer); a data phase of N bytes is ceil(N / protocol::kMaxMessage)
// messages of at most that many bytes each. An end of file, a reset or an empty message fails the
// transfer, so a unit that has gone never looks present. Transfers never raise SIGPIPE.
//
// A socket, unlike a device handle, can fall out of step with its unit: a reply still in flight
// after an abandoned exchange would be read as the answer to the next command. The file therefore
// remembers when it may be out of step (a failed transfer, markOutOfStep(), a connection
// inherited across fork(), a message nobody asked for) and reconnectIfOutOfStep() replaces the
// connection before the next exchange. The unit then sees a new connection; nothing of the old one
// can ever be read as a reply. A message that was already waiting when an exchange began (the
// kernel stamps each one) is never taken as part of that exchange: it is dropped, and the
// connection is replaced afterwards. So no extra call is made to look for such messages before each
// exchange.
//
// Message times are wall-clock times, so they are trusted only while the wall clock has not been
// set: the file compares the wall clock's offset from the monotonic clock at every exchange, and
// after a change it starts on a new connection (which cannot hold old messages). A change during
// an exchange makes a message that looks old fail the exchange instead of being dropped.
//
// A reconnection goes only to the unit that was opened: when the name now belongs to another
// socket file (the unit was pulled, and perhaps another plugged), the file reports the unit gone
// (ENODEV) until it is closed.
//
// A unit may number its status blocks (protocol/blocks.h). Once it has numbered one on a
// connection, a status block is taken only when it carries the number of the command block just
// sent on it: any other message in its place, whatever its length, numbered or not, is dropped.
// A status block numbered for an earlier exchange of the connection (a late duplicate) is only
// dropped; anything else (a block without the marks, a number not yet given, a message that is no
// status block) replaces the connection after the exchange. Such a unit sends an exchange's data
// phase and then its status block; a message in front of the data phase is told apart by what
// follows the data: when the message after the last data message is not the exchange's own status
// block, everything taken so far was one message early, and the data moves along by one. So
// nothing but the unit's answer is ever taken as data, and the wall clock no longer matters to
// such a connection. A unit that does not number them is answered by the time rule above.
//
// Notices: a file given a notice descriptor hands a copy of it to the unit with the first command
// block of each connection (no exchange of its own); the unit says in its status blocks whether
// it signals it. A forked child hands none: it has no thread to wait for them.
//
// A connection's end is watched for: hangUpDescriptor() is readable while the current connection
// has been ended by the unit's side (a driver that died ends every connection at once), so that a
// thread waiting for notices learns of it. A reconnection that the unit's own socket file refuses
// means that no driver serves it any more: the unit counts as gone, and driverDied() says why.
//
// Each message's transfer has one deadline of TransferTimeoutMs() on the monotonic clock; neither
// a signal that interrupts the wait nor a message dropped on the way restarts it (a unit sending
// wrong-numbered blocks for ever is given up after one limit). A transfer that misses it fails.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brevonix/platform/export.h"

namespace brvx::platform {

class BRVX_PLATFORM_API DeviceFile {
  public:
    DeviceFile() = default;
    ~DeviceFile();
    DeviceFile(const DeviceFile&) = delete;
    DeviceFile& operator=(const DeviceFile&) = delete;

    // Connects to the device path ("\\.\BrevonixDevice3"). False when no unit answers there.
    bool open(std::string_view devicePath);
    // Open from open() until close(), whether or not the connection is currently in step. May be
    // asked from any thread at any time; the state itself changes only under the caller's own
    // serialisation.
    bool isOpen() const { return open_.load(std::memory_order_acquire); }
    // False when the file was not open.
    bool close();

    // Begins an exchange on a connection that is in step with the unit, reconnecting when needed.
    // False when the file is closed, the unit has gone, or no new connection can be made.
    bool reconnectIfOutOfStep();
    // True once the unit this file opened is no longer published under its name (pulled, or
    // replaced by a unit plugged since): a unit never comes back, so neither does the file.
    // Cheap to ask after a failure; it looks at the name again only until the answer is yes.
    bool unitGone();
    // The next reconnectIfOutOfStep() replaces the connection. Until the new one answers, the unit
    // is not counted on to notify: a waiter asks it every 10 ms, and so replaces the connection.
    void markOutOfStep() {
        outOfStep_ = true;
        notifies_.store(false, std::memory_order_release);
    }
    // Counts the connections this file has made: a new number means the unit sees a new
    // connection, which has nothing of what was set on the old one. Changes only where the
    // connection may change (open, reconnectIfOutOfStep).
    std::uint32_t connectionNumber() const { return connections_; }

    bool writeMessages(const void* data, std::size_t length);
    // A command block: one message, carrying the notice descriptor when this connection has not
    // had it yet.
    bool writeBlock(const void* block, std::size_t size);
    // The status block answering the command block written last.
    bool readBlock(void* block, std::size_t size);

    // From the next command block on, each connection gets a copy of descriptor; -1 gives none.
    // The file keeps a copy of its own until close() or the next call. False when no copy could
    // be made (the file then gives none).
    bool setNoticeDescriptor(int descriptor);
    // A descriptor that stays the same from the first connection on, readable while the current
    // connection has been ended by the unit's side; -1 when none could be made.
    int hangUpDescriptor() const { return hangUpFd_; }
    // True when the current connection has been ended by the unit's side (hangUpDescriptor() is
    // readable). May be asked from any thread.
    bool connectionEnded() const;
    // True once a reconnection found the unit's socket file served by nobody (its driver died),
    // until the next open(). May be asked from any thread.
    bool driverDied() const { return driverDied_.load(std::memory_order_acquire); }
    // True when the last status block on the current connection said the unit signals the notice
    // descriptor. May be asked from any thread.
    bool unitNotifies() const { return notifies_.load(std::memory_order_acquire); }
    bool readData(void* data, std::size_t length);

    // The end of what a transfer waits for, on the monotonic clock (0: no limit). Fresh until its
    // first wait, which the socket's own limit bounds.
    struct Deadline {
        std::int64_t endNs = 0;
        bool fresh = true;
    };

    // The socket file that published the unit: device, inode and change time.
    struct UnitIdentity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t changedNs = 0;
        bool operator==(const UnitIdentity&) const = default;
    };

  private:
    bool connect();
    bool reconnect();
    bool goneError();
    void dropConnection();
    void watchHangUp();
    int hangUpSet();
    bool fail(int error);
    // What a received message is to the exchange: unnumbered (a unit that does not number, or no
    // status block), its own status block, an earlier exchange's, or any other numbered block.
    enum class Reply { Unnumbered, Own, Earlier, Other };
    struct Received {
        std::size_t length = 0;  // the whole message's, even when cut short
        bool truncated = false;
        bool queuedBefore = false;  // queued before the exchange began, as the wall clock tells
        bool timeUnknown = false;   // stamped before it, but the wall clock was set meanwhile
        Reply reply = Reply::Unnumbered;
    };
    bool receiveOne(unsigned char* into, std::size_t size, int flags, Received& got);
    bool peekMessage(Received& next);
    bool discardMessage(Reply reply);
    void dropStray(Reply reply);
    bool readPlainData(unsigned char* data, std::size_t length);
    bool readNumberedData(unsigned char* data, std::size_t length);
    Reply judgeReply(const unsigned char* message, std::size_t length);
    void startConnection();
    bool sendMessages(const void* data, std::size_t length, int passed);

    std::atomic<bool> open_{false};
    int fd_ = -1;
    std::atomic<bool> outOfStep_{false};  // also set by a waiter that found the owner dead
    std::uint32_t forkGeneration_ = 0;
    std::uint32_t connections_ = 0;
    std::int64_t exchangeStartNs_ = 0;        // wall clock, as the kernel stamps messages
    std::int64_t exchangeClockOffsetNs_ = 0;  // wall clock minus monotonic clock at that moment
    UnitIdentity identity_;
    bool unitGone_ = false;
    std::atomic<bool> driverDied_{false};
    int hangUpFd_ = -1;  // an epoll set holding the current connection, for its end
    std::uint32_t hangUpGeneration_ = 0;  // the fork generation that made it
    int noticeFd_ = -1;                   // the file's own copy
    bool noticeHanded_ = false;           // to the current connection
    std::uint32_t blocksSent_ = 0;        // command blocks on the current connection
    bool numbered_ = false;               // the unit numbers its replies on this connection
    std::atomic<bool> notifies_{false};
    Deadline deadline_;  // of the message the exchange waits for
    // Fixed storage, not a string: the library's slots are never destroyed, only closed.
    std::array<char, 108> socketPath_{};
};

// How long a transfer may make no progress before it fails: BREVONIX_TRANSFER_TIMEOUT_MS when set
// to a whole number (0 for no limit), else 5000 ms. Read once per process.
BRVX_PLATFORM_API std::uint32_t TransferTimeoutMs();

}  // namespace brvx::platform
