/*
 * Opens a trace so that it can be read repeatedly, and splits it into words without holding more
 * than one piece of it. TraceFile provides a descriptor of a regular file or of a temporary copy.
 * Words reads that descriptor at its own offset, so one pass does not disturb another, and next()
 * calls fill() whenever the current piece is used up.
 */
#include "vcd_words.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "vcd_trace.h"

namespace brvx::sim {
namespace {

constexpr std::size_t kPiece = 1 << 16;

[[noreturn]] void CannotRead(const std::string& path) {
    throw TraceError(path + ": cannot be read");
}

[[noreturn]] void TooLarge(const std::string& path) {
    throw TraceError(path + ": over " + std::to_string(kLargestTraceBytes >> 20) +
                     " MiB; traces of up to that size are replayed");
}

// Anything but a regular file (a FIFO) copied into an unnamed temporary file, up to the limit.
int CopyToTemporary(int from, const std::string& path) {
    const char* folder = std::getenv("TMPDIR");
    // O_TMPFILE creates a file without a name, which disappears when its descriptor is closed.
    int to = ::open(folder && *folder ? folder : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (to < 0) CannotRead(path);
    std::vector<char> piece(kPiece);
    std::uint64_t total = 0;
    for (ssize_t got; (got = ::read(from, piece.data(), piece.size())) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        total += static_cast<std::uint64_t>(got);
        // A failed read leaves total meaningless, but this throws before it is used. A short write
        // counts as a failure too.
        if (got < 0 || ::write(to, piece.data(), static_cast<std::size_t>(got)) != got) {
            ::close(to);
            CannotRead(path);
        }
        if (total > kLargestTraceBytes) {
            ::close(to);
            TooLarge(path);
        }
    }
    return to;
}

}  // namespace

TraceFile::TraceFile(std::string path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd_ < 0 || ::fstat(fd_, &info) != 0 || S_ISDIR(info.st_mode)) {
        // The destructor does not run when the constructor throws, so each failing path closes the
        // descriptor itself.
        if (fd_ >= 0) ::close(fd_);
        CannotRead(path_);
    }
    if (S_ISREG(info.st_mode)) {
        if (static_cast<std::uintmax_t>(info.st_size) > kLargestTraceBytes) {
            ::close(fd_);
            TooLarge(path_);
        }
        return;
    }
    int copy = -1;
    try {
        copy = CopyToTemporary(fd_, path_);
    } catch (...) {
        ::close(fd_);
        throw;
    }
    ::close(fd_);
    // path_ keeps the name that was given, so messages name the original and not the copy.
    fd_ = copy;
}

TraceFile::~TraceFile() {
    ::close(fd_);
}

Words::Words(int fd, std::uint64_t limit, std::string name)
    : fd_(fd), limit_(limit), name_(std::move(name)), piece_(kPiece) {}

// Overwrites piece_, so it may be called only when at_ has reached end_. At the end of the file
// both become 0, and a further call returns false again.
bool Words::fill() {
    if (offset_ >= limit_) return false;
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, limit_ - offset_));
    ssize_t got;
    do {
        got = ::pread(fd_, piece_.data(), want, static_cast<off_t>(offset_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) CannotRead(name_);
    // A file that grows past the limit while it is checked is refused, as one that was larger.
    if (got > 0 && offset_ + static_cast<std::uint64_t>(got) > kLargestTraceBytes) TooLarge(name_);
    at_ = 0;
    end_ = static_cast<std::size_t>(got);
    offset_ += static_cast<std::uint64_t>(got);
    return got > 0;
}

bool Words::next(Word& word) {
    word.text.clear();
    word.cut = false;
    bool started = false;
    for (;;) {
        if (at_ == end_ && !fill()) break;
        char c = piece_[at_];
        if (std::isspace(static_cast<unsigned char>(c))) {
            // The space that ends a word stays unread, so its newline is counted by the next call
            // and the word keeps its own line number.
            if (started) break;
            ++at_;
            if (c == '\n') ++line_;
            continue;
        }
        if (!started) word.line = line_;
        started = true;
        // A word that is too long is still read to its end, or its tail would come back as another
        // word.
        ++at_;
        if (word.text.size() < kLongestWord)
            word.text += c;
        else
            word.cut = true;
    }
    if (started) lastLine_ = word.line;
    return started;
}

}  // namespace brvx::sim
