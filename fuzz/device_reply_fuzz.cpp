// Arbitrary bytes as what a unit sends in answer to one command block: its own status block,
// late duplicates, blocks numbered for other exchanges or not at all, and messages of any length
// from 0 to past a 64 KiB data place, in any order, on a connection whose unit has numbered its
// replies before or not yet. The device file reads the exchange's data phase (when it has one) and
// its status block, as the library does, and must:
// - on a connection the unit numbers, never take anything but the exchange's own status block as
//   the reply, and as data only the messages right in front of it;
// - on one it does not number yet, take the first message that is not a block numbered for
//   another exchange;
// - replace the connection after a failure or a message that is neither the answer nor a late
//   duplicate, and keep it when only late duplicates came in front;
// - never read or write past what it was given (the address sanitizer watches), and end the
//   exchange when the unit stops sending (the unit's end of the connection follows the script).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "brevonix/platform/device_file.h"
#include "brevonix/protocol/blocks.h"
#include "brevonix/protocol/names.h"

namespace {

using brvx::protocol::Block;
using Message = std::vector<std::uint8_t>;
namespace protocol = brvx::protocol;

constexpr const char* kDevicePath = "\\\\.\\BrevonixDevice0";
constexpr std::size_t kMostMessages = 48;

void Require(bool condition) {
    if (!condition) std::abort();
}

// The unit's side: a listener on the device file of a namespace of the fuzzer's own, removed
// when the fuzzer ends.
class ServedDeviceFile {
  public:
    ServedDeviceFile() {
        char dir[] = "/tmp/brevonix-fuzz.XXXXXX";
        Require(mkdtemp(dir) != nullptr);
        dir_ = dir;
        setenv("BREVONIX_NAMESPACE", dir, 1);
        // Only a safety net: every script ends with the unit's end of sending, so no read waits.
        setenv("BREVONIX_TRANSFER_TIMEOUT_MS", "2000", 1);
        path_ = dir_ + "/BrevonixDevice0";
        listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        Require(path_.size() < sizeof address.sun_path);
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        Require(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        Require(chmod(path_.c_str(), 0600) == 0 && listen(listener_, 8) == 0);
    }
    ~ServedDeviceFile() {
        ::close(listener_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    ServedDeviceFile(const ServedDeviceFile&) = delete;
    ServedDeviceFile& operator=(const ServedDeviceFile&) = delete;

    // The unit's end of the connection the device file made last.
    int accept() const {
        int peer = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        Require(peer >= 0);
        return peer;
    }

  private:
    std::string dir_;
    std::string path_;
    int listener_ = -1;
};

const ServedDeviceFile& Unit() {
    static const ServedDeviceFile unit;
    return unit;
}

class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    Message bytes(std::size_t count) {
        Message out(data_ + at_, data_ + at_ + std::min(count, size_ - at_));
        at_ += out.size();
        out.resize(count, 0x5A);
        return out;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

Block Command(std::uint32_t number, std::uint32_t dataLength) {
    protocol::Command command;
    command.opcode = 0x30;
    command.dataLength = dataLength;
    command.flags = dataLength > 0 ? protocol::kFlagDataFromUnit : 0;
    return protocol::EncodeCommand(command, number);
}

// A status block with the input's status and value (read in that order: not as arguments of one
// call, whose order is open).
Block Status(const Block& command, Input& in) {
    std::uint8_t status = in.byte();
    std::uint8_t value = in.byte();
    return protocol::EncodeStatus(command, status, value);
}

Message Numbered(const Block& command, std::uint32_t number, Input& in) {
    Block status = Status(command, in);
    protocol::NumberStatus(status, number, (in.byte() & 1) != 0);
    return Message(status.begin(), status.end());
}

// One message of the unit's answer to exchange `own`, chosen by the input.
Message NextMessage(const Block& command, std::uint32_t own, Input& in) {
    switch (std::uint8_t kind = in.byte(); kind % 8) {
        case 0:
            return Numbered(command, own, in);
        case 1:
            return Numbered(command, own - 1 - in.byte() % own, in);  // earlier, or 0
        case 2:
            return Numbered(command, own + 1 + in.byte(), in);
        case 3: {  // a status block without the marks
            Block status = Status(command, in);
            return Message(status.begin(), status.end());
        }
        case 4: {  // the exchange's own block with one byte changed
            Message near = Numbered(command, own, in);
            std::size_t at = in.byte() % near.size();
            near[at] = in.byte();
            return near;
        }
        case 5:
            return in.bytes(in.byte());
        case 6:
            return Message(protocol::kMaxMessage - 64 + in.byte() % 160u, kind);
        default:
            return in.bytes(protocol::kBlockSize);
    }
}

std::optional<protocol::StatusBlock> NumberedBlock(const Message& message) {
    if (message.size() != protocol::kBlockSize) return std::nullopt;
    protocol::StatusBlock block;
    std::copy(message.begin(), message.end(), block.bytes.begin());
    if (!block.numbered()) return std::nullopt;
    return block;
}

bool IsNumbered(const Message& message) {
    return NumberedBlock(message).has_value();
}

// A block numbered for exchange `number`, or when earlier, for one before it (numbers start at 1).
bool IsNumbered(const Message& message, std::uint32_t number, bool earlier) {
    auto block = NumberedBlock(message);
    if (!block) return false;
    return earlier ? block->number() != 0 && block->number() < number : block->number() == number;
}

// What the unit sent, as far as the socket took it before the unit ended its sending.
struct Answer {
    std::vector<Message> sent;
    std::uint32_t own = 0;
    bool isOwn(std::size_t i) const { return IsNumbered(sent[i], own, false); }
    bool isEarlier(std::size_t i) const { return IsNumbered(sent[i], own, true); }
    // A block numbered for another exchange: never the answer.
    bool isStray(std::size_t i) const { return IsNumbered(sent[i]) && !isOwn(i); }
    std::size_t firstOwn() const {
        std::size_t i = 0;
        while (i < sent.size() && !isOwn(i)) ++i;
        return i;
    }
    // Whether something other than a late duplicate came before message `end`.
    bool strayBefore(std::size_t end) const {
        for (std::size_t i = 0; i < end; ++i)
            if (!isEarlier(i)) return true;
        return false;
    }
};

std::size_t PlaceCount(std::size_t length) {
    return (length + protocol::kMaxMessage - 1) / protocol::kMaxMessage;
}

// Message `message` as read into a place (or a block) of `size` bytes: all of it, then zeros.
bool ReadAs(const Message& message, const unsigned char* place, std::size_t size) {
    if (message.size() > size) return false;
    return std::equal(message.begin(), message.end(), place) &&
           std::all_of(place + message.size(), place + size,
                       [](unsigned char c) { return c == 0; });
}

// The data phase read as the messages from `first` on, one per place.
bool DataIs(const std::vector<unsigned char>& data, const Answer& answer, std::size_t first) {
    for (std::size_t i = 0; i < PlaceCount(data.size()); ++i) {
        std::size_t offset = i * protocol::kMaxMessage;
        std::size_t size = std::min(protocol::kMaxMessage, data.size() - offset);
        if (first + i >= answer.sent.size()) return false;
        if (!ReadAs(answer.sent[first + i], data.data() + offset, size)) return false;
    }
    return true;
}

void TakeCommand(int peer) {
    unsigned char block[64];
    Require(recv(peer, block, sizeof block, 0) == static_cast<ssize_t>(protocol::kBlockSize));
}

// Exchanges 1 to count answered as a numbering unit does: the connection is then numbered.
void NumberConnection(brvx::platform::DeviceFile& file, int peer, std::uint32_t count) {
    for (std::uint32_t number = 1; number <= count; ++number) {
        Require(file.reconnectIfOutOfStep());
        Block command = Command(number, 0);
        Require(file.writeBlock(command.data(), command.size()));
        TakeCommand(peer);
        Block status = protocol::EncodeStatus(command, 0, 0);
        protocol::NumberStatus(status, number, false);
        Require(send(peer, status.data(), status.size(), MSG_NOSIGNAL) == 24);
        Block got{};
        Require(file.readBlock(got.data(), got.size()) && got == status);
    }
}

// Sends the input's messages until it ends, the limit is reached or the socket is full; then the
// unit ends its sending.
Answer SendAnswer(int peer, const Block& command, std::uint32_t own, Input& in) {
    Answer answer;
    answer.own = own;
    while (!in.empty() && answer.sent.size() < kMostMessages) {
        Message message = NextMessage(command, own, in);
        ssize_t sent = send(peer, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent != static_cast<ssize_t>(message.size())) break;
        answer.sent.push_back(std::move(message));
    }
    shutdown(peer, SHUT_WR);
    return answer;
}

struct Outcome {
    bool ok = false;
    Block block{};
    std::vector<unsigned char> data;
};

// What was taken, judged against what was sent; returns how many messages came before what was
// taken (those whose kinds decide whether the connection is replaced), or nothing when a message
// taken as data may have changed how the rest is read.
std::optional<std::size_t> JudgeTaken(const Outcome& got, const Answer& answer, bool numbered) {
    std::size_t places = PlaceCount(got.data.size());
    if (numbered) {
        // Only the exchange's own block, and as data only the messages right in front of it.
        std::size_t own = answer.firstOwn();
        Require(own < answer.sent.size() && own >= places);
        Require(ReadAs(answer.sent[own], got.block.data(), got.block.size()));
        Require(DataIs(got.data, answer, own - places));
        return own - places;
    }
    if (places == 0) {
        // The first message that is not numbered for another exchange.
        std::size_t first = 0;
        while (first < answer.sent.size() && answer.isStray(first)) ++first;
        Require(first < answer.sent.size());
        Require(ReadAs(answer.sent[first], got.block.data(), got.block.size()));
        return first;
    }
    // Data from a unit that does not number: the first messages, then a block that is not
    // numbered for another exchange.
    Require(DataIs(got.data, answer, 0));
    bool found = false;
    for (std::size_t i = places; i < answer.sent.size(); ++i)
        found |= !answer.isStray(i) && ReadAs(answer.sent[i], got.block.data(), got.block.size());
    Require(found);
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Unit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    std::uint8_t head = in.byte();
    std::uint32_t numberedBefore = head & 3u;
    // None, a few bytes, a block's worth, or two places (the second a few bytes).
    std::uint32_t few = in.byte();
    std::uint32_t twoPlaces = std::uint32_t{protocol::kMaxMessage} + 1 + in.byte();
    const std::uint32_t lengths[] = {0, few, protocol::kBlockSize, twoPlaces};
    std::uint32_t dataLength = lengths[(head >> 2) & 3u];

    brvx::platform::DeviceFile file;
    Require(file.open(kDevicePath));
    int peer = Unit().accept();
    NumberConnection(file, peer, numberedBefore);
    Require(file.reconnectIfOutOfStep());
    std::uint32_t connection = file.connectionNumber();
    std::uint32_t own = numberedBefore + 1;
    Block command = Command(own, dataLength);
    Require(file.writeBlock(command.data(), command.size()));
    TakeCommand(peer);
    Answer answer = SendAnswer(peer, command, own, in);

    // As the library reads an exchange: the data phase, then the status block.
    Outcome got;
    got.data.resize(dataLength);  // exactly: the sanitizer catches a byte written past it
    got.ok = (dataLength == 0 || file.readData(got.data.data(), got.data.size())) &&
             file.readBlock(got.block.data(), got.block.size());
    std::optional<std::size_t> before;
    if (got.ok) before = JudgeTaken(got, answer, numberedBefore > 0);

    Require(file.reconnectIfOutOfStep());
    bool replaced = file.connectionNumber() != connection;
    if (replaced) ::close(Unit().accept());
    if (!got.ok) Require(replaced);
    if (before) Require(replaced == answer.strayBefore(*before));
    ::close(peer);
    return 0;
}
