/*
 * Turns the text of a value change dump into steps, one per port and time, and throws TraceError
 * with file and line at the first thing it does not accept. The Parser reads the declarations in
 * its constructor, which ties identifiers to pins. After that next() pulls words one at a time:
 * changes gather in per-port bytes, and a later time stamp or the end of the input makes commit()
 * turn them into pending steps. Steps are handed out before more is read, so memory use does not
 * grow with the number of steps.
 */
#include "vcd_trace.h"

#include <array>
#include <cctype>
#include <map>
#include <string_view>
#include <vector>

#include "vcd_words.h"

namespace brvx::sim {
namespace {

constexpr unsigned kPins = kTracePorts * 8;
// Times beyond this (about 31 years) are refused rather than overflowing.
constexpr double kLatestNs = 1e18;
// The words of a $var or $timescale kept: more than this is refused in any case.
constexpr std::size_t kSectionWords = 8;

// "PA0".."PF7" (any case) as 0..47.
std::optional<unsigned> PinIndex(std::string_view name) {
    if (name.size() != 3 || std::toupper(static_cast<unsigned char>(name[0])) != 'P')
        return std::nullopt;
    // "pc5" gives port 2 and bit 5, hence index 21. The numbers are signed so that characters
    // below 'A' or '0' come out negative and are refused.
    int port = std::toupper(static_cast<unsigned char>(name[1])) - 'A';
    int bit = name[2] - '0';
    if (port < 0 || port >= static_cast<int>(kTracePorts) || bit < 0 || bit > 7)
        return std::nullopt;
    return static_cast<unsigned>(port * 8 + bit);
}

// The reverse of PinIndex: 21 gives "PC5", in capitals however the file wrote it.
std::string PinName(unsigned pin) {
    return std::string("P") + static_cast<char>('A' + pin / 8) + std::to_string(pin % 8);
}

std::vector<TraceStep> Reserved() {
    std::vector<TraceStep> steps;
    steps.reserve(kTracePorts);
    return steps;
}

}  // namespace

// The reader's state: the declarations, then the values of the time being read.
class TraceReader::Parser {
  public:
    // The declarations are read here, so once construction succeeds at least one pin is known and
    // words_ stands at the first word after them.
    Parser(const TraceFile& file, std::uint64_t bytes)
        : words_(file.fd(), bytes, file.path()), name_(file.path()) {
        definitions();
    }

    std::optional<TraceStep> next() {
        // A time that changed nothing leaves pending_ empty, so reading goes on until there is a
        // step or the input ends.
        while (taken_ == pending_.size() && !ended_) {
            Word word;
            if (words_.next(word)) {
                value(word);
            } else {
                // No later time stamp closes the last time, so its values are committed here.
                // Without this the final changes would be lost.
                commit();
                ended_ = true;
                endNs_ = static_cast<std::uint64_t>(static_cast<double>(time_) * nsPerTick_);
            }
        }
        if (taken_ == pending_.size()) return std::nullopt;
        return pending_[taken_++];
    }
    std::uint64_t endNs() const { return endNs_; }
    std::uint64_t bytesRead() const { return words_.bytesRead(); }

  private:
    // What a foreign file holds is said with its unprintable bytes as '?'.
    [[noreturn]] void fail(unsigned line, std::string what) const {
        for (char& c : what)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
                c = '?';
        throw TraceError(name_ + ":" + std::to_string(line) + ": " + what);
    }

    // The words of a section up to its $end: how many, and the first kSectionWords of them.
    std::size_t section(const Word& start, std::vector<std::string>* kept = nullptr) {
        // The count goes on after kept is full, so that declare() can still tell a $var with too
        // many words.
        std::size_t count = 0;
        for (Word word; words_.next(word);) {
            if (word.text == "$end" && !word.cut) return count;
            if (kept && kept->size() < kSectionWords) kept->push_back(word.text);
            ++count;
        }
        fail(start.line, start.text + " has no $end");
    }

    // Returns only at $enddefinitions. Scopes are skipped, so a pin is known by its name alone,
    // whatever module it is declared in.
    void definitions() {
        for (Word word; words_.next(word);) {
            const std::string& text = word.text;
            if (text == "$enddefinitions") {
                section(word);
                if (ids_.empty()) fail(word.line, "declares none of the pins PA0 to PF7");
                return;
            }
            if (text == "$var") {
                std::vector<std::string> kept;
                std::size_t count = section(word, &kept);
                declare(word, kept, count);
            } else if (text == "$timescale") {
                if (timescaleSeen_) fail(word.line, "a second $timescale");
                timescaleSeen_ = true;
                std::vector<std::string> kept;
                section(word, &kept);
                timescale(word, kept);
            } else if (text == "$comment" || text == "$date" || text == "$version" ||
                       text == "$scope" || text == "$upscope") {
                section(word);
            } else {
                fail(word.line, "'" + text.substr(0, 40) + "' where a declaration should be");
            }
        }
        fail(words_.line(), "no $enddefinitions: not a complete value change dump");
    }

    // The words are type, width, identifier and name: "$var wire 1 ! PA0 $end" gives "wire", "1",
    // "!" and "PA0". With three words the name stays empty and is refused as an unknown signal; a
    // fifth word, such as a bit range, is refused too.
    void declare(const Word& start, const std::vector<std::string>& words, std::size_t count) {
        if (count < 3) fail(start.line, "$var needs a type, a width, an identifier and a name");
        std::string name = count > 3 ? words[3] : "";
        if (words[0] != "wire" && words[0] != "reg" && words[0] != "logic")
            fail(start.line, "'" + name + "' is of type '" + words[0] +
                                 "': a trace has one 1-bit wire, reg or logic signal per pin");
        if (words[1] != "1")
            fail(start.line, "'" + name + "' is " + words[1] +
                                 " bits wide: a trace has one 1-bit signal per pin");
        auto pin = PinIndex(name);
        if (!pin || count > 4)
            fail(start.line, "unknown signal '" + name +
                                 "': the signals are the pins PA0 to PF7, one bit each");
        if (declared_[*pin]) fail(start.line, PinName(*pin) + " is declared twice");
        // A change is written as its value and the identifier in one word. An identifier of 4095
        // characters makes a word of 4096, the longest that Words keeps whole.
        if (words[2].size() >= kLongestWord)
            fail(start.line, "identifier of " + PinName(*pin) + " is over " +
                                 std::to_string(kLongestWord - 1) + " characters long");
        // A change names only the identifier, so each one must lead to a single pin.
        if (ids_.count(words[2]))
            fail(start.line, "identifier '" + words[2] + "' is declared twice");
        declared_[*pin] = true;
        ids_[words[2]] = *pin;
    }

    void timescale(const Word& start, const std::vector<std::string>& words) {
        std::string text;
        // Joining the words makes "10 us" and "10us" the same. Both split into "10" and "us",
        // which gives 10 * 1e3 = 10000 ns per tick.
        for (const auto& word : words) text += word;
        std::size_t digits = 0;
        while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])))
            ++digits;
        static const std::map<std::string, double> units = {{"s", 1e9}, {"ms", 1e6},  {"us", 1e3},
                                                            {"ns", 1},  {"ps", 1e-3}, {"fs", 1e-6}};
        std::string number = text.substr(0, digits);
        auto unit = units.find(text.substr(digits));
        if ((number != "1" && number != "10" && number != "100") || unit == units.end())
            fail(start.line,
                 "timescale '" + text + "' is not 1, 10 or 100 of s, ms, us, ns, ps, fs");
        nsPerTick_ = std::stod(number) * unit->second;
    }

    // One word after the declarations.
    void value(const Word& word) {
        const std::string& text = word.text;
        // text[0] exists, because Words::next() returns true only for a word of at least one
        // character.
        if (text[0] == '#') {
            time(word);
        } else if (text == "$comment") {
            section(word);
        } else if (text == "$dumpvars" || text == "$dumpall" || text == "$dumpon" ||
                   text == "$dumpoff" || text == "$end") {
            return;  // the values inside are changes like the others
        } else {
            change(word);
        }
    }

    void time(const Word& word) {
        std::string digits = word.text.substr(1);
        bool number =
            !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
        if (!number) fail(word.line, "'" + word.text + "' is not a time");
        // Leading zeros go, but one digit stays: "0005" becomes "5". For "000" nothing is found,
        // so the minimum is 2 and "0" is left.
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
        // Any number of 19 digits fits in 64 bits, so the length is tested first to keep
        // std::stoull from throwing out of range.
        if (digits.size() > 19 || static_cast<double>(std::stoull(digits)) * nsPerTick_ > kLatestNs)
            fail(word.line, "time " + digits + " is too late");
        std::uint64_t time = std::stoull(digits);
        if (time < time_)
            fail(word.line,
                 "time goes backwards (#" + digits + " after #" + std::to_string(time_) + ")");
        // commit() stamps its steps with time_, so it must run before time_ moves on. A repeated
        // time stamp commits nothing and its changes join those already read; changes ahead of the
        // first stamp count as time 0.
        if (time > time_) commit();
        time_ = time;
    }

    // Only the bytes are updated here. If a pin changes twice at the same time, the last value
    // wins and the earlier one gives no step.
    void change(const Word& word) {
        const std::string& text = word.text;
        char value = text[0];
        if (value == 'b' || value == 'B' || value == 'r' || value == 'R')
            fail(word.line,
                 "vector or real value '" + text + "': a trace has one 1-bit signal per pin");
        std::string id = text.substr(1);
        // A cut word has lost part of its identifier, so it must not match one that was declared.
        auto found = word.cut ? ids_.end() : ids_.find(id);
        if (std::string("01xXzZ").find(value) == std::string::npos || id.empty())
            fail(word.line, "'" + text + "' is not a value change");
        if (found == ids_.end()) fail(word.line, "unknown identifier '" + id + "'");
        // This comes after the identifier check because the message names the pin.
        if (value != '0' && value != '1')
            fail(word.line, std::string("the value '") + value + "' of " + PinName(found->second) +
                                " is not 0 or 1");
        unsigned pin = found->second;
        // For PB3, pin 11, this is byte 1 and mask 0x08.
        auto mask = static_cast<std::uint8_t>(1u << (pin % 8));
        valued_[pin / 8] |= mask;
        if (value == '1')
            bytes_[pin / 8] |= mask;
        else
            bytes_[pin / 8] &= static_cast<std::uint8_t>(~mask);
    }

    // The values of the time that ends, as steps: at time 0 every port given a value, later
    // each port whose values changed.
    void commit() {
        pending_.clear();
        taken_ = 0;
        // Fractions of a nanosecond are dropped: at 100 ps per tick, time 25 is 2.5 ns and becomes
        // 2.
        auto ns = static_cast<std::uint64_t>(static_cast<double>(time_) * nsPerTick_);
        for (unsigned port = 0; port < kTracePorts; ++port) {
            // The masks are compared as well because bytes_ starts at 0: a pin given its first
            // value, 0, changes only the mask, and its step would otherwise be missed.
            bool changed = bytes_[port] != emitted_[port] || valued_[port] != emittedMask_[port];
            if (time_ == 0 ? valued_[port] != 0 : changed)
                pending_.push_back({ns, port, bytes_[port], valued_[port]});
        }
        emitted_ = bytes_;
        emittedMask_ = valued_;
    }

    Words words_;
    std::string name_;
    std::map<std::string, unsigned, std::less<>> ids_;
    std::array<bool, kPins> declared_{};
    double nsPerTick_ = 1;  // a dump without $timescale counts nanoseconds
    bool timescaleSeen_ = false;
    // Counted in the file's ticks, not in nanoseconds.
    std::uint64_t time_ = 0;
    // Bit n is the pin n of the port; a bit not set in valued_ is still 0 and means nothing.
    std::array<std::uint8_t, kTracePorts> bytes_{};
    // The values and, in emittedMask_, the pins as they stood at the last commit().
    std::array<std::uint8_t, kTracePorts> emitted_{};
    std::array<std::uint8_t, kTracePorts> valued_{};  // per port, the pins given a value so far
    std::array<std::uint8_t, kTracePorts> emittedMask_{};
    // The steps of the time that ended, at most one per port: room for them is made once.
    std::vector<TraceStep> pending_ = Reserved();
    std::size_t taken_ = 0;
    bool ended_ = false;
    std::uint64_t endNs_ = 0;
};

TraceReader::TraceReader(const TraceFile& file, std::uint64_t bytes)
    : parser_(std::make_unique<Parser>(file, bytes)) {}

TraceReader::~TraceReader() = default;

std::optional<TraceStep> TraceReader::next() {
    return parser_->next();
}

std::uint64_t TraceReader::endNs() const {
    return parser_->endNs();
}

std::uint64_t TraceReader::bytesRead() const {
    return parser_->bytesRead();
}

TraceSummary CheckTrace(const TraceFile& file) {
    // The limit is one byte over the largest size so that Words::fill() can read past it and
    // refuse a file that has grown. With the exact size, reading would just stop there and the
    // rest would go unnoticed.
    TraceReader reader(file, kLargestTraceBytes + 1);
    TraceSummary summary;
    while (reader.next()) ++summary.steps;
    summary.endNs = reader.endNs();
    summary.bytes = reader.bytesRead();
    return summary;
}

}  // namespace brvx::sim
