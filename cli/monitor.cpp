// brevonix monitor: the pins of one or more units as they change, full-screen on a terminal or
// one line per change otherwise, with keys to drive outputs and directions.
#include <curses.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "commands.h"
#include "library.h"
#include "monitor_units.h"
#include "monitor_view.h"
#include "output.h"

namespace brvx::cli {
namespace {

// How often the ports, the watchdog and whether the units answer are read; inputs come as
// events in between.
constexpr int kPollMs = 500;
// The openers are asked for at every this many polls.
constexpr int kOpenersEvery = 4;
// The shortest time between two redraws while changes pour in.
constexpr int kDrawGapMs = 40;

using Clock = std::chrono::steady_clock;

struct Session {
    std::vector<std::unique_ptr<MonitoredUnit>> units;
    std::unique_ptr<Screen> screen;  // none: one line per change
    // Full-screen: the keys' terminal (-1 when standard input is none or has hung up). Lines: a
    // pipe or socket of standard output, whose reader going ends the monitor.
    int sideFd = -1;
    std::unique_ptr<Output> lines;  // one line per change: standard output
    Selection selection;
    std::string status;
    bool prompting = false;  // typing the byte to write
    std::string typed;
    bool dirty = true;
    bool quit = false;
    int polls = 0;
};

std::vector<std::uint16_t> ParseUnits(const std::vector<std::string>& words) {
    std::vector<std::uint16_t> devices;
    std::set<std::uint16_t> seen;
    for (const auto& word : words) {
        std::uint16_t device = ParseUnit(word);
        if (seen.insert(device).second) devices.push_back(device);
    }
    return devices;
}

void PrintChanges(Session& session, const std::vector<Change>& changes) {
    for (const auto& change : changes)
        session.lines->line(ClockText(change.timeNs) + " unit " + std::to_string(change.device) +
                            " " + change.text);
}

// Standard output when it is a pipe or a socket, else -1.
int OutputPipe() {
    struct stat info {};
    bool pipe =
        fstat(STDOUT_FILENO, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
    return pipe ? STDOUT_FILENO : -1;
}

void PrintStart(Output& lines, const UnitView& unit) {
    std::string line = ClockText(MonotonicNs()) + " unit " + std::to_string(unit.device) + ":";
    for (unsigned port = 0; port < kPortCount; ++port)
        line += std::string(port ? "," : "") + " " + PortName(port) + " " +
                (unit.directions >> port & 1 ? "in " : "out ") + Hex(unit.ports[port]);
    lines.line(line);
}

bool TakeSignal(Session& session, SignalDescriptor& signals);
void ReadKeys(Session& session);

// Takes the keys and signals that came while the units were read; true when they end the
// monitor. A unit that no longer answers costs one time-out of the library's at a time, so they
// are looked at between the units.
bool Interrupted(Session& session, SignalDescriptor& signals) {
    pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {session.sideFd, POLLIN, 0}};
    if (::poll(fds, session.screen ? 2 : 1, 0) <= 0) return false;
    if (fds[0].revents && TakeSignal(session, signals)) session.quit = true;
    if (!session.quit && (fds[1].revents & POLLIN)) ReadKeys(session);
    return session.quit;
}

bool AnyGone(const Session& session) {
    for (const auto& unit : session.units)
        if (unit->view().gone) return true;
    return false;
}

void Poll(Session& session, SignalDescriptor& signals) {
    std::vector<Change> changes;
    for (std::size_t i = 0; i < session.units.size(); ++i) {
        if (i > 0 && Interrupted(session, signals)) break;
        session.units[i]->poll(changes);
        if (session.units[i]->view().gone) break;
    }
    if (!session.screen) PrintChanges(session, changes);
    session.dirty = true;
    if (session.quit || AnyGone(session) || session.polls++ % kOpenersEvery != 0 ||
        Interrupted(session, signals))
        return;
    auto openers = QueryOpeners();
    for (auto& unit : session.units) {
        auto found = openers ? openers->find(unit->view().device) : OpenersByUnit::iterator{};
        unit->setOpeners(openers && found != openers->end() ? &found->second : nullptr);
    }
}

// A key while the byte to write is typed: hex digits, Backspace, Enter, Esc.
void PromptKey(Session& session, int key) {
    MonitoredUnit& unit = *session.units[session.selection.unit];
    if (key > 0 && key < 128 && std::isxdigit(key) && session.typed.size() < 2) {
        session.typed += static_cast<char>(key);
    } else if ((key == KEY_BACKSPACE || key == 127 || key == 8) && !session.typed.empty()) {
        session.typed.pop_back();
    } else if ((key == '\n' || key == KEY_ENTER) && !session.typed.empty()) {
        auto value = static_cast<std::uint8_t>(std::stoul(session.typed, nullptr, 16));
        std::string said = unit.writePort(session.selection.port, value);
        session.prompting = false;
        session.status = said.empty() ? PortName(session.selection.port) + " written" : said;
        return;
    } else if (key == 27) {
        session.prompting = false;
        session.status = "not written";
        return;
    }
    session.status = "write " + PortName(session.selection.port) + " = 0x" + session.typed +
                     "  (hex; Enter writes, Esc cancels)";
}

void Key(Session& session, int key) {
    Selection& at = session.selection;
    MonitoredUnit& unit = *session.units[at.unit];
    std::size_t count = session.units.size();
    switch (key) {
        case 'q':
        case 'Q':
            session.quit = true;
            break;
        case KEY_UP:
        case 'k':
            at.port = (at.port + kPortCount - 1) % kPortCount;
            break;
        case KEY_DOWN:
        case 'j':
            at.port = (at.port + 1) % kPortCount;
            break;
        case KEY_LEFT:
        case 'h':
            at.bit = (at.bit + 1) % 8;
            break;
        case KEY_RIGHT:
        case 'l':
            at.bit = (at.bit + 7) % 8;
            break;
        case '\t':
        case KEY_NPAGE:
            at.unit = (at.unit + 1) % count;
            session.status.clear();  // it was about the unit left
            break;
        case KEY_BTAB:
        case KEY_PPAGE:
            at.unit = (at.unit + count - 1) % count;
            session.status.clear();
            break;
        case ' ':
        case 't':
            session.status = unit.togglePin(at.port, at.bit);
            break;
        case 'd':
            session.status = unit.flipDirection(at.port);
            break;
        case 'w':
            session.prompting = true;
            session.typed.clear();
            PromptKey(session, 0);
            break;
        case KEY_RESIZE:
            session.screen->resize();
            break;
        default:
            return;
    }
    session.dirty = true;
}

void ReadKeys(Session& session) {
    for (int key; !session.quit && (key = session.screen->key()) >= 0;) {
        if (session.prompting) {
            PromptKey(session, key);
            session.dirty = true;
        } else {
            Key(session, key);
        }
    }
}

void Draw(Session& session) {
    std::vector<const UnitView*> views;
    for (const auto& unit : session.units) views.push_back(&unit->view());
    session.screen->draw(views, session.selection, session.status);
    session.dirty = false;
}

// Takes the signal that woke the monitor: true when it ends it.
bool TakeSignal(Session& session, SignalDescriptor& signals) {
    int signal = signals.take();
    if (signal != SIGWINCH) return signal != 0;
    if (session.screen) {
        session.screen->resize();
        session.dirty = true;
    }
    return false;
}

// Waits for the next thing to do; returns the poll descriptors as they woke.
std::vector<pollfd> Wait(Session& session, SignalDescriptor& signals, Clock::time_point nextPoll,
                         Clock::time_point lastDraw) {
    // A pipe's writing end reports POLLERR once its reader has gone, whatever is asked for.
    std::vector<pollfd> fds{{signals.fd(), POLLIN, 0},
                            {session.sideFd, static_cast<short>(session.screen ? POLLIN : 0), 0}};
    for (const auto& unit : session.units) fds.push_back({unit->queueFd(), POLLIN, 0});
    auto until = nextPoll;
    if (session.dirty && session.screen)
        until = std::min(until, lastDraw + std::chrono::milliseconds(kDrawGapMs));
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(left, 0)));
    if (ready < 0 && errno != EINTR)
        throw CommandError(kExitUnitError, std::string("poll: ") + std::strerror(errno));
    return fds;
}

// The monitor's loop; returns the first unit that went, if one did.
std::optional<std::uint16_t> Run(Session& session, SignalDescriptor& signals) {
    auto nextPoll = Clock::now();
    auto lastDraw = Clock::now() - std::chrono::seconds(1);
    while (!session.quit) {
        auto fds = Wait(session, signals, nextPoll, lastDraw);
        if (fds[0].revents && TakeSignal(session, signals)) break;
        if (fds[1].revents && !session.screen) break;  // the reader of the lines has gone
        if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) session.sideFd = -1;
        if (fds[1].revents & POLLIN) ReadKeys(session);
        std::vector<Change> changes;
        for (std::size_t i = 0; i < session.units.size(); ++i) {
            if (!fds[2 + i].revents) continue;
            session.units[i]->takeEvents(changes);
            session.dirty = true;  // a hit counts even when its value was read already
        }
        if (!session.screen) PrintChanges(session, changes);
        if (session.quit) break;
        if (Clock::now() >= nextPoll) {
            Poll(session, signals);
            nextPoll = Clock::now() + std::chrono::milliseconds(kPollMs);
        }
        for (const auto& unit : session.units)
            if (unit->view().gone) return unit->view().device;
        if (session.screen && session.dirty &&
            Clock::now() - lastDraw >= std::chrono::milliseconds(kDrawGapMs)) {
            Draw(session);
            lastDraw = Clock::now();
        }
    }
    return std::nullopt;
}

int Monitor(const std::vector<std::string>& unitWords, const std::string& filterText) {
    std::vector<std::uint16_t> devices = ParseUnits(unitWords);
    std::optional<FilterSetting> filter;
    if (!filterText.empty()) filter = ParseFilterSetting(filterText);
    // The signals that end the monitor, and SIGWINCH, which resizes it.
    SignalDescriptor signals({SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGWINCH});
    std::optional<std::uint16_t> gone;
    bool stopped = false;
    try {
        Session session;
        for (auto device : devices)
            session.units.push_back(std::make_unique<MonitoredUnit>(device, filter));
        if (::isatty(STDOUT_FILENO)) {
            session.screen = std::make_unique<Screen>();
            if (::isatty(STDIN_FILENO)) session.sideFd = STDIN_FILENO;
        } else {
            session.sideFd = OutputPipe();
            session.lines = StandardOutput(signals);
            for (const auto& unit : session.units) PrintStart(*session.lines, unit->view());
        }
        gone = Run(session, signals);
    } catch (const OutputFailed& failed) {
        if (failed.error != EPIPE)
            throw CommandError(kExitUnitError, std::string("cannot write standard output: ") +
                                                   std::strerror(failed.error));
        // The reader of the lines has gone: a normal end.
    } catch (const OutputStopped&) {
        stopped = true;  // the units are put back by now
    }
    // The screen is put back by now: the message is seen.
    if (gone)
        std::fprintf(stderr, "brevonix: unit %u was pulled out or no longer answers\n", *gone);
    if (stopped)
        std::fprintf(stderr,
                     "brevonix: stopped by a signal while its output waited for a reader: the "
                     "output is incomplete\n");
    int code = gone ? kExitUnitGone : stopped ? kExitUnitError : kExitOk;
    if (MonitoredUnit::LeftOpen()) {
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(code);
    }
    return code;
}

}  // namespace

void AddMonitorCommand(CLI::App& app, int& status) {
    auto units = std::make_shared<std::vector<std::string>>();
    auto filter = std::make_shared<std::string>();
    auto* monitor = app.add_subcommand(
        "monitor",
        "Show the pins of units as they change, full-screen on a terminal (keys to toggle "
        "outputs, write ports and flip directions), else one line per change");
    monitor->add_option("UNIT", *units, "Unit numbers 0 to " + std::to_string(kHighestUnit))
        ->required();
    monitor->add_option("--filter", *filter,
                        "Set each unit's input filter to INTERVAL[:COUNT] (count 1 when left out) "
                        "for the monitor's length (default: left as it is)");
    monitor->callback([=, &status] { status = Monitor(*units, *filter); });
}

}  // namespace brvx::cli
