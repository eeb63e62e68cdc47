// The words of a trace's file, read in pieces of 64 KiB: what the trace reader takes its text
// from, with the line each word is on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brvx::sim {

// Words longer than this keep their first kLongestWord characters: no word the reader looks at
// is that long, and a long one (in a comment) costs no more memory than that.
constexpr std::size_t kLongestWord = 4096;

struct Word {
    std::string text;
    unsigned line = 1;
    bool cut = false;  // longer than kLongestWord
};

class Words {
  public:
    // Reads fd from its start, at most limit bytes.
    Words(int fd, std::uint64_t limit, std::string name);
    // The next word; false at the end. Throws TraceError when the file cannot be read.
    bool next(Word& word);
    std::uint64_t bytesRead() const { return offset_; }
    // The line of the last word read (1 before any).
    unsigned line() const { return lastLine_; }

  private:
    bool fill();

    int fd_;
    std::uint64_t limit_;
    std::string name_;
    std::vector<char> piece_;
    std::size_t at_ = 0, end_ = 0;
    std::uint64_t offset_ = 0;
    unsigned line_ = 1;
    unsigned lastLine_ = 1;
};

}  // namespace brvx::sim
