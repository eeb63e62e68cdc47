// The file a recording writes, replaced only when the recording ends well.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "unit.h"

namespace brvx::cli {

// The dump's file. A regular file (new or existing) is written under a temporary name in its
// folder and renamed into place when the recording ends well, so a failed recording leaves an
// existing file as it was; anything else (a FIFO, /dev/stdout) is written directly. Nothing is
// opened before the unit is, and every write is checked.
class DumpFile {
  public:
    explicit DumpFile(std::string path) : path_(std::move(path)) {}
    ~DumpFile() {
        if (file_) std::fclose(file_);
        if (!temporary_.empty()) ::unlink(temporary_.c_str());
    }
    DumpFile(const DumpFile&) = delete;
    DumpFile& operator=(const DumpFile&) = delete;

    void open() {
        std::error_code ignored;
        std::string target = path_;
        if (std::filesystem::is_symlink(path_, ignored)) {
            auto resolved = std::filesystem::canonical(path_, ignored);
            if (!ignored) target = resolved.string();
        }
        struct stat info {};
        bool exists = ::stat(target.c_str(), &info) == 0;
        if (exists && !S_ISREG(info.st_mode)) {
            file_ = std::fopen(target.c_str(), "w");
            if (!file_) fail(errno);
            return;
        }
        target_ = target;
        auto slash = target.rfind('/');
        std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
        std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
        for (int attempt = 0; !file_; ++attempt) {
            std::string candidate = folder + "." + name + "." + std::to_string(::getpid()) + "." +
                                    std::to_string(attempt) + ".tmp";
            int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) {
                if (errno == EEXIST && attempt < 100) continue;
                fail(errno);
            }
            temporary_ = candidate;
            // An existing file keeps its permissions.
            if (exists) (void)::fchmod(fd, info.st_mode & 07777);
            file_ = ::fdopen(fd, "w");
            if (!file_) {
                int error = errno;
                ::close(fd);
                fail(error);
            }
        }
    }
    void write(const std::string& text) {
        if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) fail(errno);
        bytes_ += text.size();
    }
    // How many bytes have been written so far.
    std::uint64_t bytes() const { return bytes_; }
    void flush() {
        if (std::fflush(file_) != 0) fail(errno);
    }
    // The last flush, the close and the rename, each checked.
    void commit() {
        flush();
        if (!temporary_.empty() && ::fsync(::fileno(file_)) != 0) fail(errno);
        FILE* file = file_;
        file_ = nullptr;
        if (std::fclose(file) != 0) fail(errno);
        if (!temporary_.empty()) {
            if (::rename(temporary_.c_str(), target_.c_str()) != 0) fail(errno);
            temporary_.clear();
        }
    }

  private:
    [[noreturn]] void fail(int error) {
        throw CommandError(kExitUnitError, "cannot write '" + path_ + "': " + std::strerror(error));
    }
    std::string path_;
    std::string target_;
    std::string temporary_;
    FILE* file_ = nullptr;
    std::uint64_t bytes_ = 0;
};

}  // namespace brvx::cli
