/*
 * Shows the monitored units on a curses terminal and reads single keys from it. The constructor
 * sets up the terminal and the destructor gives it back, so drawing, resizing and key reading
 * happen between the two. Each draw rebuilds the whole picture from the unit views it is given,
 * picks the blocks that fit, and writes their text through one clipping helper. Between draws only
 * the first visible unit is remembered, which keeps scrolling steady.
 */
#include "monitor_view.h"

#include <curses.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace brvx::cli {
namespace {

constexpr int kBlockRows = 9;  // a unit: its line, the column heads, six ports, a gap
// Column of bit 7. The column heads in drawUnit are spaced by hand to match, so change both
// together.
constexpr int kPinColumn = 12;
constexpr const char* kKeys =
    "arrows: pin  Tab: unit  space: toggle  w: write port  d: direction  q: quit";

std::string WatchdogLine(const std::optional<std::uint8_t>& status) {
    return "watchdog " + (status ? WatchdogText(*status) : std::string("?"));
}

std::string OpenersText(const UnitView& unit) {
    if (!unit.openersKnown) return "openers ?";
    if (unit.openers.empty()) return "openers none";
    std::string text = "openers " + std::to_string(unit.openers.size()) + ":";
    for (std::size_t i = 0; i < unit.openers.size(); ++i)
        text += (i ? "; " : " ") + DescribeOpener(unit.openers[i]);
    return text;
}

// Text at a row and column, cut at the screen's right edge.
void Put(int row, int column, const std::string& text) {
    // LINES and COLS are curses' current size. Without the cut, long text would wrap onto the next
    // row.
    if (row < 0 || row >= LINES || column >= COLS) return;
    mvaddnstr(row, column, text.c_str(), COLS - column);
}

}  // namespace

// Applies the event's distance from the monotonic now to the wall clock: an event at 100 s, seen
// at 103 s when it is 12:00:10, gives 12:00:07.
std::string ClockText(std::uint64_t monotonicNs) {
    auto since = std::chrono::nanoseconds(static_cast<std::int64_t>(monotonicNs)) -
                 std::chrono::steady_clock::now().time_since_epoch();
    auto wall = std::chrono::system_clock::now() +
                std::chrono::duration_cast<std::chrono::system_clock::duration>(since);
    std::time_t seconds = std::chrono::system_clock::to_time_t(wall);
    auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count() %
        1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::size_t used = std::strftime(text, sizeof text, "%H:%M:%S", &local);
    std::snprintf(text + used, sizeof text - used, ".%03lld", static_cast<long long>(millis));
    return text;
}

Screen::Screen() {
    // newterm returns null on failure, where initscr would end the process, so the error can be
    // thrown.
    SCREEN* screen = newterm(nullptr, stdout, stdin);
    if (!screen) throw CommandError(kExitUsage, "cannot use the terminal (is TERM set?)");
    screen_ = screen;
    cbreak();  // Ctrl+C stays a signal
    noecho();
    keypad(stdscr, TRUE);
    // getch returns ERR at once when no key waits, so key() never blocks.
    nodelay(stdscr, TRUE);
    curs_set(0);
    set_escdelay(25);  // Esc answers at once; the terminals of today send a key's bytes together
}

Screen::~Screen() {
    endwin();
    delscreen(static_cast<SCREEN*>(screen_));
}

void Screen::resize() {
    // MonitorSignals blocks SIGWINCH, so curses' own handler cannot learn the new size; it is
    // asked for here.
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0)
        resize_term(size.ws_row, size.ws_col);
    clear();
}

int Screen::key() {
    int key = getch();
    return key == ERR ? -1 : key;
}

void Screen::drawUnit(int row, const UnitView& unit, const Selection* selection) {
    std::string title = "unit " + std::to_string(unit.device);
    if (unit.gone) title += " (pulled out)";
    title += "  " + WatchdogLine(unit.watchdog) + "  lost " + std::to_string(unit.lost) + "  " +
             OpenersText(unit);
    attron(A_BOLD);
    Put(row, 0, title);
    attroff(A_BOLD);
    Put(row + 1, 0, "  port dir  7 6 5 4 3 2 1 0  byte   hits  last hit");
    for (unsigned port = 0; port < kPortCount; ++port) {
        int line = row + 2 + static_cast<int>(port);
        bool input = unit.directions >> port & 1;
        Put(line, 0, "  " + PortName(port) + "   " + (input ? "in " : "out"));
        for (unsigned bit = 0; bit < 8; ++bit) {
            bool chosen = selection && selection->port == port && selection->bit == bit;
            if (chosen) attron(A_REVERSE);
            // Bit 7 lands in column 12 and bit 0 in column 26, two columns a bit.
            Put(line, kPinColumn + 2 * static_cast<int>(7 - bit),
                std::to_string(unit.ports[port] >> bit & 1));
            if (chosen) attroff(A_REVERSE);
        }
        char rest[64];
        std::snprintf(rest, sizeof rest, "%s  %5ld  %s", Hex(unit.ports[port]).c_str(),
                      unit.hits[port],
                      unit.lastHitNs[port] ? ClockText(unit.lastHitNs[port]).c_str() : "-");
        Put(line, kPinColumn + 17, rest);
    }
}

void Screen::draw(const std::vector<const UnitView*>& units, const Selection& selection,
                  const std::string& status) {
    erase();
    // Two rows go to the head and status lines: 24 rows give 22 / 9 = 2 units. At least one is
    // drawn, cut off if need be.
    std::size_t fit = static_cast<std::size_t>(std::max(1, (LINES - 2) / kBlockRows));
    // The units from the first drawn fill the screen: all of them again once they fit.
    firstUnit_ = std::min(firstUnit_, units.size() - std::min(fit, units.size()));
    // Scrolls just far enough to show the selection: with two fitting and unit 0 first, selecting
    // unit 2 makes unit 1 first.
    if (selection.unit < firstUnit_) firstUnit_ = selection.unit;
    if (selection.unit >= firstUnit_ + fit) firstUnit_ = selection.unit + 1 - fit;
    std::string head = "brevonix monitor";
    if (fit < units.size())
        head += " (units " + std::to_string(firstUnit_ + 1) + "-" +
                std::to_string(std::min(units.size(), firstUnit_ + fit)) + " of " +
                std::to_string(units.size()) + ")";
    Put(0, 0, head + "  " + kKeys);
    for (std::size_t i = firstUnit_; i < units.size() && i < firstUnit_ + fit; ++i)
        drawUnit(1 + static_cast<int>(i - firstUnit_) * kBlockRows, *units[i],
                 i == selection.unit ? &selection : nullptr);
    // Needs at least one unit and a selection within the list.
    const UnitView& chosen = *units[selection.unit];
    std::string where = "unit " + std::to_string(chosen.device) + " " + PortName(selection.port) +
                        std::to_string(selection.bit);
    attron(A_REVERSE);
    // Drawn last, so it stays readable over a block that reaches the bottom row.
    Put(LINES - 1, 0, where + (status.empty() ? "" : ": " + status));
    attroff(A_REVERSE);
    refresh();
}

}  // namespace brvx::cli
