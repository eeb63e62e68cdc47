/*
 * Finds GPIO chips by their device files, reads what the kernel knows of their lines, and takes
 * hold of lines for a driver. Scanning and listing open a chip read-only for just the length of
 * the call. A request opens it for writing, packs all line settings into one kernel request and
 * receives a separate line descriptor, which a ChardevRequest then owns. From there values travel
 * as masks in which bit i is the i-th line of the request, while edge events name lines by their
 * offset on the chip.
 */
#include "chardev_backend.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "unique_fd.h"

namespace brvx::gpio {

namespace {

// A fixed-size name field of the uAPI, which the kernel terminates unless it is full.
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
    // A full field has no terminator, so the search for one must stop at N.
    return std::string(field, strnlen(field, N));
}

// The reason comes from errno, so this has to run before another system call can overwrite it.
std::string SystemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Reading a chip's and its lines' info needs only read access to its device file; a request
// opens it for writing too, as a user given the chips through a group is.
UniqueFd OpenChip(const std::string& path, int access, std::string& error) {
    UniqueFd fd(::open(path.c_str(), access | O_CLOEXEC));
    if (!fd) error = SystemError(path);
    return fd;
}

// The chip number of a device file's name, for listing gpiochip2 before gpiochip10.
std::optional<unsigned long> ChipNumber(const std::string& name) {
    constexpr std::string_view kPrefix = "gpiochip";
    if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return std::nullopt;
    std::string digits = name.substr(kPrefix.size());
    // Only digits may follow the prefix: "gpiochip1a" gives nothing, where stoul alone would read
    // it as 1.
    if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoul(digits);
}

// Direction, edges and bias are flags. The output value and the debounce period are not:
// BuildConfig sends them as attributes of their own.
std::uint64_t LineFlags(const LineSettings& line) {
    std::uint64_t flags = 0;
    if (line.direction == LineSettings::Direction::Output) {
        flags |= GPIO_V2_LINE_FLAG_OUTPUT;
    } else {
        flags |= GPIO_V2_LINE_FLAG_INPUT;
        // Edge detection is set for inputs only; the kernel refuses it on a line that is not an
        // input.
        if (line.bothEdges) flags |= GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
    }
    switch (line.bias) {
        case Bias::AsIs:
            break;
        case Bias::Disabled:
            flags |= GPIO_V2_LINE_FLAG_BIAS_DISABLED;
            break;
        case Bias::PullUp:
            flags |= GPIO_V2_LINE_FLAG_BIAS_PULL_UP;
            break;
        case Bias::PullDown:
            flags |= GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN;
            break;
    }
    return flags;
}

// One attribute per distinct set of flags, one for the output values and one per debounce
// period; the kernel takes at most GPIO_V2_LINE_NUM_ATTRS_MAX.
bool BuildConfig(std::span<const LineSettings> lines, gpio_v2_line_config& config) {
    // Gathered in a vector first, so that too many attributes can be counted and refused instead
    // of overrunning the fixed array. Two pull-up inputs followed by an output driven to 1 give
    // three: the inputs' flags with mask 0b011, the output's flags with mask 0b100, and output
    // values 0b100 with mask 0b100.
    std::vector<gpio_v2_line_config_attribute> attrs;
    auto attrFor = [&](std::uint32_t id, auto same) -> gpio_v2_line_config_attribute& {
        // The id is compared before the predicate runs, since the attribute's value is a union and
        // only the id tells which member was set.
        auto found = std::find_if(attrs.begin(), attrs.end(),
                                  [&](const auto& a) { return a.attr.id == id && same(a.attr); });
        if (found != attrs.end()) return *found;
        attrs.push_back({});
        attrs.back().attr.id = id;
        // A later push_back may move the elements, so a caller must be done with this reference
        // before it calls attrFor again.
        return attrs.back();
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Position in the request, not the line's offset. request() admits at most
        // GPIO_V2_LINES_MAX lines, which keeps the shift within 64 bits.
        const std::uint64_t bit = std::uint64_t{1} << i;
        std::uint64_t flags = LineFlags(lines[i]);
        auto& flagsAttr =
            attrFor(GPIO_V2_LINE_ATTR_ID_FLAGS, [&](auto& a) { return a.flags == flags; });
        flagsAttr.attr.flags = flags;
        flagsAttr.mask |= bit;
        if (lines[i].direction == LineSettings::Direction::Output) {
            auto& values = attrFor(GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES, [](auto&) { return true; });
            if (lines[i].outputValue) values.attr.values |= bit;
            // The mask names the low outputs too, so a 0 is asked for explicitly and not left to a
            // default.
            values.mask |= bit;
        } else if (lines[i].debounceMicros != 0) {
            std::uint32_t period = lines[i].debounceMicros;
            auto& debounce = attrFor(GPIO_V2_LINE_ATTR_ID_DEBOUNCE,
                                     [&](auto& a) { return a.debounce_period_us == period; });
            debounce.attr.debounce_period_us = period;
            debounce.mask |= bit;
        }
    }
    if (attrs.size() > GPIO_V2_LINE_NUM_ATTRS_MAX) return false;
    std::copy(attrs.begin(), attrs.end(), config.attrs);
    // The config's own default flags stay zero: each line finds its flags in one of the
    // attributes.
    config.num_attrs = static_cast<std::uint32_t>(attrs.size());
    return true;
}

// Owns the line descriptor. Destroying the object closes it, and with that the kernel releases the
// lines.
class ChardevRequest final : public LineRequest {
  public:
    explicit ChardevRequest(UniqueFd fd, std::uint64_t allLines)
        : fd_(std::move(fd)), allLines_(allLines) {}

    // Lent for polling; it stays owned here and must not be closed by the caller.
    int eventFd() const override { return fd_.get(); }

    std::optional<std::uint64_t> values() override {
        gpio_v2_line_values values{};
        values.mask = allLines_;
        if (::ioctl(fd_.get(), GPIO_V2_LINE_GET_VALUES_IOCTL, &values) != 0) return std::nullopt;
        return values.bits;
    }

    bool setValues(std::uint64_t bits, std::uint64_t mask) override {
        gpio_v2_line_values values{};
        values.bits = bits;
        // Bits beyond the requested lines are cut off: with three lines allLines_ is 0b111, and a
        // mask of 0b1010 becomes 0b0010. Lines outside the mask keep their value.
        values.mask = mask & allLines_;
        return ::ioctl(fd_.get(), GPIO_V2_LINE_SET_VALUES_IOCTL, &values) == 0;
    }

    std::optional<std::vector<EdgeEvent>> readEvents() override;

  private:
    UniqueFd fd_;
    std::uint64_t allLines_;
};

std::optional<std::vector<EdgeEvent>> ChardevRequest::readEvents() {
    // One call takes at most 16 events. Further ones stay queued and keep the descriptor readable,
    // so a caller gets them by calling again.
    gpio_v2_line_event raw[16];
    std::vector<EdgeEvent> events;
    ssize_t got = ::read(fd_.get(), raw, sizeof raw);
    if (got < 0) {
        // An empty queue shows up as EAGAIN only because request() made the descriptor
        // non-blocking; otherwise the read would wait for an edge.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return events;
        return std::nullopt;
    }
    // The kernel hands over whole events only.
    for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof raw[0]; ++i) {
        // The offset is the line's number on the chip, so it cannot be used as a bit position in
        // values(). line_seqno counts per line, where the event's other counter runs over the
        // whole request.
        events.push_back({raw[i].offset, raw[i].id == GPIO_V2_LINE_EVENT_RISING_EDGE,
                          raw[i].timestamp_ns, raw[i].line_seqno});
    }
    return events;
}

}  // namespace

ChipScan ChardevBackend::scanChips() {
    std::vector<std::pair<unsigned long, std::string>> paths;
    std::error_code ignored;
    // A directory that cannot be opened yields no entries, and so an empty scan, not an exception.
    for (const auto& entry : std::filesystem::directory_iterator(devDir_, ignored)) {
        std::string name = entry.path().filename().string();
        if (auto number = ChipNumber(name)) paths.emplace_back(*number, entry.path().string());
    }
    std::sort(paths.begin(), paths.end());
    ChipScan scan;
    for (const auto& [number, path] : paths) {
        std::string error;
        if (auto chip = chipAt(path, error)) {
            scan.chips.push_back(*chip);
        } else {
            // One chip that fails does not end the scan. The text already begins with the path.
            scan.unreadable.push_back(error);
        }
    }
    return scan;
}

std::optional<ChipInfo> ChardevBackend::chipAt(const std::string& path, std::string& error) {
    UniqueFd fd = OpenChip(path, O_RDONLY, error);
    if (!fd) return std::nullopt;
    gpiochip_info info{};
    // This call, not the file's name, decides whether the file is a chip, so a path with some
    // other name works as well.
    if (::ioctl(fd.get(), GPIO_GET_CHIPINFO_IOCTL, &info) != 0) {
        error = path + ": not a GPIO chip (" + std::strerror(errno) + ")";
        return std::nullopt;
    }
    return ChipInfo{path, FieldText(info.name), FieldText(info.label), info.lines};
}

std::optional<std::vector<LineInfo>> ChardevBackend::lines(const ChipInfo& chip,
                                                           std::string& error) {
    UniqueFd fd = OpenChip(chip.path, O_RDONLY, error);
    if (!fd) return std::nullopt;
    std::vector<LineInfo> lines;
    for (unsigned offset = 0; offset < chip.lineCount; ++offset) {
        gpio_v2_line_info info{};
        info.offset = offset;
        if (::ioctl(fd.get(), GPIO_V2_GET_LINEINFO_IOCTL, &info) != 0) {
            // All or nothing: one line that cannot be read discards those already gathered.
            error = SystemError(chip.path + " line " + std::to_string(offset));
            return std::nullopt;
        }
        lines.push_back({offset, FieldText(info.name), FieldText(info.consumer),
                         (info.flags & GPIO_V2_LINE_FLAG_USED) != 0});
    }
    return lines;
}

RequestOutcome ChardevBackend::request(const ChipInfo& chip, std::span<const LineSettings> lines,
                                       const std::string& consumer) {
    // Checked before anything is filled in: request.offsets has room for GPIO_V2_LINES_MAX
    // entries, and the masks have one bit per line.
    if (lines.empty() || lines.size() > GPIO_V2_LINES_MAX)
        return {nullptr, "no lines, or too many"};
    gpio_v2_line_request request{};
    for (std::size_t i = 0; i < lines.size(); ++i) request.offsets[i] = lines[i].offset;
    request.num_lines = static_cast<std::uint32_t>(lines.size());
    // copy() adds no terminator. The zeroed structure supplies it, as the last byte is left
    // untouched; a longer label is cut.
    consumer.copy(request.consumer, sizeof request.consumer - 1);
    if (!BuildConfig(lines, request.config)) return {nullptr, "too many different line settings"};
    std::string error;
    UniqueFd chipFd = OpenChip(chip.path, O_RDWR, error);
    if (!chipFd) return {nullptr, error};
    // The kernel grants all the lines or none, so a single busy line fails the whole request.
    if (::ioctl(chipFd.get(), GPIO_V2_GET_LINE_IOCTL, &request) != 0) {
        return {nullptr, SystemError(chip.path + ": request")};
    }
    // Owned from here on, so that the failure return below closes it and gives the lines back. It
    // stays valid after chipFd closes.
    UniqueFd lineFd(request.fd);
    int flags = ::fcntl(lineFd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(lineFd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return {nullptr, SystemError(chip.path + ": request")};
    }
    // Shifting a 64-bit value by 64 is undefined, hence the separate case. Three lines give (1 <<
    // 3) - 1 = 0b111.
    std::uint64_t all =
        lines.size() == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << lines.size()) - 1;
    return {std::make_unique<ChardevRequest>(std::move(lineFd), all), {}};
}

}  // namespace brvx::gpio
