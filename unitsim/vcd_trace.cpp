#include "vcd_trace.h"

#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <string_view>

namespace brvx::sim {
namespace {

constexpr unsigned kPins = kTracePorts * 8;
// Times beyond this (about 31 years) are refused rather than overflowing.
constexpr double kLatestNs = 1e18;

// A word of the file, pointing into its text (which outlives the reader).
struct Token {
    std::string_view text;
    unsigned line;
};

std::vector<Token> Tokens(std::string_view text) {
    std::vector<Token> tokens;
    unsigned line = 1;
    std::size_t at = 0;
    while (at < text.size()) {
        if (std::isspace(static_cast<unsigned char>(text[at]))) {
            if (text[at++] == '\n') ++line;
            continue;
        }
        std::size_t start = at;
        while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) ++at;
        tokens.push_back({text.substr(start, at - start), line});
    }
    return tokens;
}

// "PA0".."PF7" (any case) as 0..47.
std::optional<unsigned> PinIndex(std::string_view name) {
    if (name.size() != 3 || std::toupper(static_cast<unsigned char>(name[0])) != 'P')
        return std::nullopt;
    int port = std::toupper(static_cast<unsigned char>(name[1])) - 'A';
    int bit = name[2] - '0';
    if (port < 0 || port >= static_cast<int>(kTracePorts) || bit < 0 || bit > 7)
        return std::nullopt;
    return static_cast<unsigned>(port * 8 + bit);
}

std::string PinName(unsigned pin) {
    return std::string("P") + static_cast<char>('A' + pin / 8) + std::to_string(pin % 8);
}

class Reader {
  public:
    Reader(std::string_view text, std::string name) : tokens_(Tokens(text)), name_(name) {}

    Trace read() {
        definitions();
        values();
        commit();
        trace_.endNs = static_cast<std::uint64_t>(static_cast<double>(time_) * nsPerTick_);
        return trace_;
    }

  private:
    // What a foreign file holds is said with its unprintable bytes as '?'.
    [[noreturn]] void fail(unsigned line, std::string what) const {
        for (char& c : what)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
                c = '?';
        throw TraceError(name_ + ":" + std::to_string(line) + ": " + what);
    }
    unsigned lastLine() const { return tokens_.empty() ? 1 : tokens_.back().line; }

    // The words of a section up to its $end.
    std::vector<std::string> section(const Token& start) {
        std::vector<std::string> words;
        while (pos_ < tokens_.size() && tokens_[pos_].text != "$end")
            words.emplace_back(tokens_[pos_++].text);
        if (pos_ == tokens_.size()) fail(start.line, std::string(start.text) + " has no $end");
        ++pos_;
        return words;
    }

    void definitions() {
        while (pos_ < tokens_.size()) {
            const Token& token = tokens_[pos_++];
            std::string_view word = token.text;
            if (word == "$enddefinitions") {
                section(token);
                if (ids_.empty()) fail(token.line, "declares none of the pins PA0 to PF7");
                return;
            }
            if (word == "$var") {
                declare(token, section(token));
            } else if (word == "$timescale") {
                if (timescaleSeen_) fail(token.line, "a second $timescale");
                timescaleSeen_ = true;
                timescale(token, section(token));
            } else if (word == "$comment" || word == "$date" || word == "$version" ||
                       word == "$scope" || word == "$upscope") {
                section(token);
            } else {
                fail(token.line,
                     "'" + std::string(word.substr(0, 40)) + "' where a declaration should be");
            }
        }
        fail(lastLine(), "no $enddefinitions: not a complete value change dump");
    }

    void declare(const Token& start, const std::vector<std::string>& words) {
        if (words.size() < 3)
            fail(start.line, "$var needs a type, a width, an identifier and a name");
        std::string name = words.size() > 3 ? words[3] : "";
        if (words[0] != "wire" && words[0] != "reg" && words[0] != "logic")
            fail(start.line, "'" + name + "' is of type '" + words[0] +
                                 "': a trace has one 1-bit wire, reg or logic signal per pin");
        if (words[1] != "1")
            fail(start.line, "'" + name + "' is " + words[1] +
                                 " bits wide: a trace has one 1-bit signal per pin");
        auto pin = PinIndex(name);
        if (!pin || words.size() > 4)
            fail(start.line, "unknown signal '" + name +
                                 "': the signals are the pins PA0 to PF7, one bit each");
        if (declared_[*pin]) fail(start.line, PinName(*pin) + " is declared twice");
        if (ids_.count(words[2]))
            fail(start.line, "identifier '" + words[2] + "' is declared twice");
        declared_[*pin] = true;
        ids_[words[2]] = *pin;
    }

    void timescale(const Token& start, const std::vector<std::string>& words) {
        std::string text;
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

    void values() {
        while (pos_ < tokens_.size()) {
            const Token& token = tokens_[pos_++];
            std::string_view word = token.text;
            if (word[0] == '#') {
                time(token);
            } else if (word == "$comment") {
                section(token);
            } else if (word == "$dumpvars" || word == "$dumpall" || word == "$dumpon" ||
                       word == "$dumpoff" || word == "$end") {
                continue;  // the values inside are changes like the others
            } else {
                change(token);
            }
        }
    }

    void time(const Token& token) {
        std::string digits(token.text.substr(1));
        bool number =
            !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
        if (!number) fail(token.line, "'" + std::string(token.text) + "' is not a time");
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
        if (digits.size() > 19 || static_cast<double>(std::stoull(digits)) * nsPerTick_ > kLatestNs)
            fail(token.line, "time " + digits + " is too late");
        std::uint64_t time = std::stoull(digits);
        if (time < time_)
            fail(token.line,
                 "time goes backwards (#" + digits + " after #" + std::to_string(time_) + ")");
        if (time > time_) commit();
        time_ = time;
    }

    void change(const Token& token) {
        char value = token.text[0];
        if (value == 'b' || value == 'B' || value == 'r' || value == 'R')
            fail(token.line, "vector or real value '" + std::string(token.text) +
                                 "': a trace has one 1-bit signal per pin");
        std::string_view id = token.text.substr(1);
        auto found = ids_.find(id);
        if (std::string("01xXzZ").find(value) == std::string::npos || id.empty())
            fail(token.line, "'" + std::string(token.text) + "' is not a value change");
        if (found == ids_.end()) fail(token.line, "unknown identifier '" + std::string(id) + "'");
        if (value != '0' && value != '1')
            fail(token.line, std::string("the value '") + value + "' of " + PinName(found->second) +
                                 " is not 0 or 1");
        unsigned pin = found->second;
        auto mask = static_cast<std::uint8_t>(1u << (pin % 8));
        valued_[pin / 8] |= mask;
        if (value == '1')
            bytes_[pin / 8] |= mask;
        else
            bytes_[pin / 8] &= static_cast<std::uint8_t>(~mask);
    }

    // The values of the time that ends, as steps (or as the start, at time 0).
    void commit() {
        if (time_ == 0) {
            trace_.initial = bytes_;
            trace_.initialMask = valued_;
        } else {
            auto ns = static_cast<std::uint64_t>(static_cast<double>(time_) * nsPerTick_);
            for (unsigned port = 0; port < kTracePorts; ++port)
                if (bytes_[port] != emitted_[port] || valued_[port] != emittedMask_[port])
                    trace_.steps.push_back({ns, port, bytes_[port], valued_[port]});
        }
        emitted_ = bytes_;
        emittedMask_ = valued_;
    }

    std::vector<Token> tokens_;
    std::string name_;
    std::size_t pos_ = 0;
    std::map<std::string, unsigned, std::less<>> ids_;
    std::array<bool, kPins> declared_{};
    double nsPerTick_ = 1;  // a dump without $timescale counts nanoseconds
    bool timescaleSeen_ = false;
    std::uint64_t time_ = 0;
    std::array<std::uint8_t, kTracePorts> bytes_{};
    std::array<std::uint8_t, kTracePorts> emitted_{};
    std::array<std::uint8_t, kTracePorts> valued_{};  // per port, the pins given a value so far
    std::array<std::uint8_t, kTracePorts> emittedMask_{};
    Trace trace_;
};

}  // namespace

Trace ParseTrace(const std::string& text, const std::string& name) {
    return Reader(text, name).read();
}

Trace ReadTrace(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw TraceError(path + ": cannot be read");
    // Read in pieces up to the limit, so that a FIFO or a growing file is bounded as well.
    std::string text;
    std::array<char, 1 << 16> piece;
    while (in.read(piece.data(), piece.size()) || in.gcount() > 0) {
        text.append(piece.data(), static_cast<std::size_t>(in.gcount()));
        if (text.size() > kLargestTraceBytes)
            throw TraceError(path + ": over " + std::to_string(kLargestTraceBytes >> 20) +
                             " MiB; traces of up to that size are replayed");
    }
    if (in.bad()) throw TraceError(path + ": cannot be read");
    return ParseTrace(text, path);
}

}  // namespace brvx::sim
