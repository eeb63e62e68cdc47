// A device file's notice descriptor and the numbers a unit gives its replies.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "brevonix/platform/device_file.h"
#include "brevonix/protocol/blocks.h"
#include "errno_error.h"

namespace brvx::platform {

void DeviceFile::startConnection() {
    noticeHanded_ = false;
    blocksSent_ = 0;
    numbered_ = false;
    notifies_.store(false, std::memory_order_release);
}

bool DeviceFile::setNoticeDescriptor(int descriptor) {
    if (noticeFd_ >= 0) ::close(noticeFd_);
    noticeFd_ = descriptor < 0 ? -1 : fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    noticeHanded_ = false;
    if (descriptor >= 0 && noticeFd_ < 0) {
        linux_impl::RecordErrno();
        return false;
    }
    return true;
}

bool DeviceFile::writeBlock(const void* block, std::size_t size) {
    int passed = noticeHanded_ ? -1 : noticeFd_;
    if (!sendMessages(block, size, passed)) return false;
    noticeHanded_ = true;
    ++blocksSent_;
    return true;
}

// Whether a received message is a status block numbered by its unit, and for which command
// block. A numbered block of our own also tells whether the unit notifies; nothing turns the
// numbering off again on a connection: only a new connection starts without it.
DeviceFile::Reply DeviceFile::judgeReply(const unsigned char* message, std::size_t length) {
    protocol::StatusBlock block;
    if (length != block.bytes.size()) return Reply::Unnumbered;
    std::copy_n(message, block.bytes.size(), block.bytes.begin());
    if (!block.numbered()) return Reply::Unnumbered;
    if (block.number() != 0 && block.number() < blocksSent_) return Reply::Earlier;
    if (block.number() != blocksSent_) return Reply::Other;
    numbered_ = true;
    notifies_.store(block.notifies() && noticeFd_ >= 0 && !outOfStep_, std::memory_order_release);
    return Reply::Own;
}

}  // namespace brvx::platform
