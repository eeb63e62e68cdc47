// A mapping against chips (the fake backend): what --check prints and its exit status, for a
// mapping that would be served, one held back by a busy line, and ones naming what is not there.
#include "check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "fake_backend.h"

namespace brvx::gpio {
namespace {

using testing::FakeBackend;
using testing::MakeChip;

// Writes a mapping to a temporary file, runs CheckMapping on it against two fake chips, and
// compares the exit status and the texts on out and err exactly. A test changes the chips first,
// by adding one or marking a line as held, then calls check. The backend counts its scans, which
// shows whether and how often the chips were looked up.
class CheckTest : public ::testing::Test {
  protected:
    CheckTest() {
        backend.chips.push_back(MakeChip("gpiochip0", "sim-a", 8, {{0, "led"}, {3, "button"}}));
        // Two lines share the name relay on purpose, for the case of an ambiguous name.
        backend.chips.push_back(MakeChip("gpiochip1", "sim-b", 4, {{1, "relay"}, {2, "relay"}}));
    }

    ~CheckTest() override {
        // The path is empty if check was never called, and then there is no file to remove.
        if (!path.empty()) std::remove(path.c_str());
    }

    // A file of this process's own: ctest runs each case in a process of its own, side by side.
    int check(const std::string& text) {
        path = ::testing::TempDir() + "check_test." + std::to_string(getpid()) + ".map";
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before CheckMapping opens it.
        std::ofstream(path) << text;
        return CheckMapping(path, backend, out, err);
    }

    FakeBackend backend;
    std::string path;
    std::ostringstream out, err;
};

TEST_F(CheckTest, SaysWhichLineEachPinOfEachUnitWouldBe) {
    // Chips are named by label and by path, lines by name and by offset. A chip line holds until
    // the next one: in unit 2, PC.7 is on gpiochip1 and PC.6 back on gpiochip0.
    int status = check(
        "unit 0\nchip sim-a\nPA.0 led\nPA.1 button bias=pull-up\nPB.0 5\n"
        "unit 2\nchip /dev/gpiochip1\nPC.7 0\nchip sim-a\nPC.6 1\n");
    EXPECT_EQ(status, kCheckServable);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(out.str(),
              "unit 0: would be served\n"
              "  PA.0  line 0 'led' of gpiochip0 ('sim-a')\n"
              "  PA.1  line 3 'button' of gpiochip0 ('sim-a'), bias pull-up\n"
              "  PB.0  line 5 of gpiochip0 ('sim-a')\n"
              "unit 2: would be served\n"
              "  PC.7  line 0 of gpiochip1 ('sim-b')\n"
              "  PC.6  line 1 of gpiochip0 ('sim-a')\n");
    EXPECT_EQ(backend.scans, 1) << "the chips are looked up once for every label";
}

TEST_F(CheckTest, ALineHeldByAnotherConsumerKeepsItsUnitBackAndNamesTheConsumer) {
    backend.hold("gpiochip0", 3, "door-sensor");
    int status = check("unit 0\nchip sim-a\nPA.0 led\nPA.1 button\nunit 1\nchip sim-b\nPA.0 0\n");
    // One busy line holds back all of unit 0, though PA.0 is free; unit 1 is not affected, but the
    // status for the whole file is busy.
    EXPECT_EQ(status, kCheckBusy);
    EXPECT_EQ(out.str(),
              "unit 0: would not be served: line 3 'button' of gpiochip0 is held by 'door-sensor'\n"
              "  PA.0  line 0 'led' of gpiochip0 ('sim-a')\n"
              "  PA.1  line 3 'button' of gpiochip0 ('sim-a'), busy: held by 'door-sensor'\n"
              "unit 1: would be served\n"
              "  PA.0  line 0 of gpiochip1 ('sim-b')\n");
}

struct Missing {
    const char* what;
    const char* pins;  // after "unit 0\n" on line 1
    const char* problem;
};

// GoogleTest finds this overload by argument type and prints the short label for a failed case
// instead of the raw bytes.
void PrintTo(const Missing& c, std::ostream* os) {
    *os << c.what;
}

class MissingLineTest : public CheckTest, public ::testing::WithParamInterface<Missing> {};

TEST_P(MissingLineTest, IsReportedWithTheFileAndLineOfThePinAndNothingIsServed) {
    int status = check(std::string("unit 0\n") + GetParam().pins);
    EXPECT_EQ(status, kCheckProblems);
    // Nothing goes to out even where another pin of the unit is good, as PA.0 is in the offset
    // case.
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), path + ":" + GetParam().problem +
                             "\nbrevonix-gpio: nothing would be served from " + path + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingLineTest,
    ::testing::Values(
        Missing{"label", "chip sim-x\nPA.0 1\nPA.1 2\n", "3: no chip is labelled 'sim-x'"},
        Missing{"path", "chip /dev/gpiochip9\nPA.0 1\n",
                "3: chip /dev/gpiochip9: No such file or directory"},
        Missing{"offset", "chip sim-b\nPA.0 1\nPA.1 4\n",
                "4: chip 'sim-b' (gpiochip1) has no line 4 (it has 4 lines, from 0)"},
        Missing{"name", "chip sim-a\nPA.0 led\nPA.1 buton\n",
                "4: chip 'sim-a' (gpiochip0) has no line named 'buton'"},
        Missing{"ambiguous name", "chip sim-b\nPA.0 relay\n",
                "3: chip 'sim-b' (gpiochip1) has several lines named 'relay' (1 and 2): map the "
                "pin by offset"},
        Missing{"one line by name and offset",
                "chip sim-a\nPA.0 button\nchip /dev/gpiochip0\nPA.1 3\n",
                "5: PA.1 is line 3 'button' of gpiochip0, already PA.0 of unit 0 (line 3)"}),
    [](const ::testing::TestParamInfo<Missing>& param) {
        // GoogleTest allows only letters, digits and underscores in these names, so "ambiguous
        // name" becomes "ambiguous_name".
        std::string name = param.param.what;
        for (char& c : name) {
            if (c == ' ') c = '_';
        }
        return name;
    });

TEST_F(CheckTest, TwoChipsWithOneLabelMustBeNamedByPath) {
    // Repeats the label of gpiochip0, so sim-a no longer says which chip is meant.
    backend.chips.push_back(MakeChip("gpiochip2", "sim-a", 8));
    EXPECT_EQ(check("unit 0\nchip sim-a\nPA.0 1\n"), kCheckProblems);
    EXPECT_EQ(err.str(), path +
                             ":3: gpiochip0 and gpiochip2 are both labelled 'sim-a': name the chip "
                             "by its device file\nbrevonix-gpio: nothing would be served from " +
                             path + "\n");
    // Both runs write to the same stream, so the first run's message is dropped here.
    err.str("");
    // A path picks out one chip, so the shared label does no harm.
    EXPECT_EQ(check("unit 0\nchip /dev/gpiochip2\nPA.0 1\n"), kCheckServable);
}

TEST_F(CheckTest, AFileWithErrorsIsNotLookedUp) {
    EXPECT_EQ(check("unit 0\nchip sim-a\nPA.0 led\nPA.9 1\n"), kCheckProblems);
    EXPECT_EQ(backend.scans, 0);
    EXPECT_NE(err.str().find(":4: bad bit '9'"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace brvx::gpio
