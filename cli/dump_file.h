// The file a recording writes, replaced only when the recording ends well.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "output.h"

namespace brvx::cli {

// The dump's file, found the way careful tools find it: a final symbolic link is followed
// (to its target, which the recording replaces) only where the kernel's protected_symlinks rule
// allows it: the link is the caller's, or its folder is not sticky and writable by others, or
// the folder's owner owns the link too. A regular file (new or existing) is written under a
// temporary name beside the final one (O_EXCL) and renamed into place when the recording ends
// well, so a failed recording leaves an existing file as it was; the replacement keeps the
// existing file's mode and owner, and an existing file the caller could not write is refused.
// Anything else (a FIFO, a device, /dev/stdout) is written directly, without ever blocking (see
// Output). Nothing is opened before the unit is, and every write is checked.
class DumpFile {
  public:
    DumpFile(std::string path, SignalDescriptor& signals);
    ~DumpFile();
    DumpFile(const DumpFile&) = delete;
    DumpFile& operator=(const DumpFile&) = delete;

    void open();
    void write(const std::string& text);
    // How many bytes have been written so far.
    std::uint64_t bytes() const { return bytes_; }
    // The data on disk and the temporary file renamed into place, each step checked.
    void commit();

  private:
    [[noreturn]] void fail(int error) const;
    // Follows the final links the rule allows into dirFd_ and name_; true when one was followed.
    bool resolve();
    void createTemporary(const struct stat* existing);

    std::string path_;
    SignalDescriptor& signals_;
    int dirFd_ = -1;    // the folder of the final name
    std::string name_;  // the final name in it
    std::string temporary_;
    std::unique_ptr<Output> out_;
    std::uint64_t bytes_ = 0;
};

}  // namespace brvx::cli
