// Output that a reader who does not read cannot make deaf: watch, record and monitor write their
// lines and dumps through it, and a signal that stops them is taken while a write waits.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace brvx::cli {

// How long output may still wait for its reader once a stop was asked for (the last lines, the
// end of a dump), before the command gives up on it.
constexpr int kStopGraceMs = 2000;

// Signals blocked before the library starts a thread (every thread inherits the mask) and read
// from a descriptor. Every signal but SIGWINCH asks the command to stop.
class SignalDescriptor {
  public:
    explicit SignalDescriptor(std::initializer_list<int> signals);
    ~SignalDescriptor();
    SignalDescriptor(const SignalDescriptor&) = delete;
    SignalDescriptor& operator=(const SignalDescriptor&) = delete;

    // Readable while a signal waits.
    int fd() const { return fd_; }
    // The waiting signal's number, 0 when none.
    int take();
    // Whether a signal that stops the command has been taken.
    bool stopAsked() const { return stopAsked_; }

  private:
    int fd_ = -1;
    bool stopAsked_ = false;
};

// Writing failed: EPIPE when the reader has gone.
struct OutputFailed {
    int error;
};

// A signal stopped the command while its output waited for the reader, or the reader did not
// take the last output within kStopGraceMs of a stop.
struct OutputStopped {};

// A descriptor written in pieces that never block: a piece that does not fit waits for room or
// for a signal, whichever comes first.
class Output {
  public:
    enum class Kind { kNonBlocking, kSocket, kPollFirst };
    // Takes fd over when owned.
    Output(int fd, Kind kind, bool owned, SignalDescriptor& signals);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Writes all of text; throws OutputFailed or OutputStopped.
    void write(std::string_view text);
    // text and a line feed.
    void line(const std::string& text) { write(text + "\n"); }
    int fd() const { return fd_; }
    // Closes an owned descriptor now, checked; throws OutputFailed.
    void close();

  private:
    long attempt(std::string_view piece);
    void awaitRoom();

    int fd_;
    Kind kind_;
    bool owned_;
    SignalDescriptor& signals_;
};

// Standard output as an Output. A pipe or FIFO is opened again, non-blocking, so that the flag
// is ours alone; a socket is sent to without waiting; anything else (a terminal, a file) is
// written once poll says it takes more.
std::unique_ptr<Output> StandardOutput(SignalDescriptor& signals);

// Opens an existing FIFO or device file (name in the folder dirFd, or AT_FDCWD) for writing,
// following a final symbolic link only when told: a FIFO without a reader is waited for until
// one comes or a signal stops the wait (OutputStopped). Throws OutputFailed.
std::unique_ptr<Output> OpenSpecialFile(int dirFd, const std::string& name, bool followLink,
                                        SignalDescriptor& signals);

}  // namespace brvx::cli
