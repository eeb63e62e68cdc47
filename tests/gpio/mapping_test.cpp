// The mapping file's grammar: good files give the data the driver serves from, bad ones every
// problem with its file and line, and no mapping at all.
#include "mapping.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace brvx::gpio {
namespace {

// The text mixes the accepted spellings: a port as PA, as pb in small letters or as the digit 2,
// lines indented or not, and comments on a line of their own or after a word.
TEST(MappingTest, AGoodFileGivesEachPinItsChipLineAndBias) {
    const char* text =
        "# two units on a header\n"
        "unit 0\n"
        "  chip header-gpio   # by label\n"
        "  PA.0 GPIO17 bias=pull-up\n"
        "  pb.7 4\n"
        "  chip /dev/gpiochip2\n"
        "  2.3 \"line with spaces\" bias=disabled\n"
        "\n"
        "unit 15\n"
        "chip header-gpio\n"
        "PF.0 \"27\" bias=pull-down\n";
    MappingOutcome outcome = ParseMapping(text, "header.map");
    // The streamed text is evaluated only when the check fails, so front() is not reached on an
    // empty list.
    ASSERT_TRUE(outcome.problems.empty()) << ProblemText(outcome.problems.front());
    ASSERT_TRUE(outcome.mapping);
    const Mapping& mapping = *outcome.mapping;
    EXPECT_EQ(mapping.file, "header.map");
    ASSERT_EQ(mapping.units.size(), 2u);
    // The first word after 'chip' decides the kind: header-gpio is taken as a label,
    // /dev/gpiochip2 as a path.
    const ChipRef label{ChipRef::Kind::Label, "header-gpio"};
    const ChipRef path{ChipRef::Kind::Path, "/dev/gpiochip2"};

    const UnitMapping& first = mapping.units[0];
    EXPECT_EQ(first.device, 0u);
    EXPECT_EQ(first.sourceLine, 2);
    ASSERT_EQ(first.pins.size(), 3u);
    struct Expected {
        unsigned port, bit;
        ChipRef chip;
        LineRef line;
        Bias bias;
        int sourceLine;
    };
    const Expected expected[] = {
        {0, 0, label, {std::nullopt, "GPIO17"}, Bias::PullUp, 4},
        {1, 7, label, {4u, ""}, Bias::AsIs, 5},
        {2, 3, path, {std::nullopt, "line with spaces"}, Bias::Disabled, 7},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const PinMapping& pin = first.pins[i];
        EXPECT_EQ(pin.port, expected[i].port);
        EXPECT_EQ(pin.bit, expected[i].bit);
        EXPECT_EQ(pin.chip, expected[i].chip);
        EXPECT_EQ(pin.line, expected[i].line);
        EXPECT_EQ(pin.bias, expected[i].bias);
        EXPECT_EQ(pin.sourceLine, expected[i].sourceLine);
    }
    // A quoted line is a name even when it is all digits; chips do not carry over to a new unit.
    const UnitMapping& last = mapping.units[1];
    EXPECT_EQ(last.device, 15u);
    ASSERT_EQ(last.pins.size(), 1u);
    EXPECT_EQ(last.pins[0].line, (LineRef{std::nullopt, "27"}));
    EXPECT_EQ(last.pins[0].bias, Bias::PullDown);
}

// A text the parser must refuse. what also becomes the test's name, so two entries must still
// differ once their punctuation is replaced. A problem of the whole file has no line number, as in
// "m: maps no unit".
struct BadFile {
    const char* what;
    const char* text;
    std::vector<std::string> problems;  // each "file:line: message", in order
};

// GoogleTest finds this overload through the namespace of BadFile and prints the short name
// instead of the raw bytes of the struct.
void PrintTo(const BadFile& c, std::ostream* os) {
    *os << c.what;
}

class BadMappingTest : public testing::TestWithParam<BadFile> {};

// Whole lists are compared, so a missing, additional or misplaced problem fails the test as much
// as a wrong text does.
TEST_P(BadMappingTest, EveryProblemIsReportedWithItsLineAndNothingIsMapped) {
    MappingOutcome outcome = ParseMapping(GetParam().text, "m");
    EXPECT_FALSE(outcome.mapping);
    std::vector<std::string> texts;
    for (const MappingProblem& problem : outcome.problems) texts.push_back(ProblemText(problem));
    EXPECT_EQ(texts, GetParam().problems);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadMappingTest,
    testing::Values(
        BadFile{"empty", "# nothing\n\n", {"m: maps no unit"}},
        BadFile{"unit without pins", "unit 3\n", {"m:1: unit 3 maps no pin"}},
        BadFile{"unit number",
                "unit 16\nunit\nunit 1 2\nunit x\n",
                {"m:1: 'unit' takes one device number, 0 to 15",
                 "m:2: 'unit' takes one device number, 0 to 15",
                 "m:3: 'unit' takes one device number, 0 to 15",
                 "m:4: 'unit' takes one device number, 0 to 15"}},
        BadFile{"unit twice",
                "unit 1\nchip c\nPA.0 1\nunit 1\nchip c\nPA.1 2\n",
                {"m:4: unit 1 is mapped again (first at line 1)"}},
        BadFile{"order",
                "chip c\nPA.0 1\n",
                {"m:1: 'chip' before any 'unit'", "m:2: a pin before any 'unit'"}},
        BadFile{"pin before its unit's chip",
                "unit 0\nchip c\nPA.0 1\nunit 1\nPA.0 1\nchip c\nPA.1 2\n",
                {"m:5: PA.0 has no chip: a 'chip' line comes first in its unit"}},
        BadFile{"chip words",
                "unit 0\nchip\nchip a b\nchip c\nPA.0 0\n",
                {"m:2: 'chip' takes one label, or a device file such as /dev/gpiochip0",
                 "m:3: 'chip' takes one label, or a device file such as /dev/gpiochip0"}},
        BadFile{
            "pins",
            "unit 0\nchip c\nPG.0 1\nPA.8 1\nPA.x 1\nPA.0\nPA.1 \"\"\nPA.2 99999999999\nPA.3 1\n",
            {"m:3: 'PG' is not a port (PA to PF, or 0 to 5)",
             "m:4: bad bit '8': 0 to 7, in decimal or hexadecimal with 0x",
             "m:5: bad bit 'x': 0 to 7, in decimal or hexadecimal with 0x",
             "m:6: PA.0 names no line: an offset or a line name",
             "m:7: PA.1 names an empty line name", "m:8: line offset '99999999999' is too large"}},
        BadFile{"bias",
                "unit 0\nchip c\nPA.0 1 bias=up\nPA.1 2 pull-up\nPA.2 3 \"bias=pull-up\"\n",
                {"m:1: unit 0 maps no pin",
                 "m:3: 'bias=up' is not bias=as-is, bias=disabled, bias=pull-up or bias=pull-down",
                 "m:4: 'pull-up' is not bias=as-is, bias=disabled, bias=pull-up or bias=pull-down",
                 "m:5: 'bias=pull-up' is not bias=as-is, bias=disabled, bias=pull-up or "
                 "bias=pull-down"}},
        BadFile{"pin twice and line twice",
                "unit 0\nchip c\nPA.0 1\nPA.0 2\nPA.1 1\nunit 1\nchip c\nPB.0 1\nchip d\nPB.1 1\n",
                {"m:4: PA.0 is mapped again (first at line 3)",
                 "m:5: line 1 of chip 'c' is already PA.0 of unit 0 (line 3)",
                 "m:8: line 1 of chip 'c' is already PA.0 of unit 0 (line 3)"}},
        BadFile{"words",
                "unit 0\nchip c\nPA.0 \"open\nstart 1\n\"unit\" 1\n",
                {"m:1: unit 0 maps no pin", "m:3: a quote is not closed",
                 "m:4: 'start' is not 'unit', 'chip' or a pin such as PA.0",
                 "m:5: 'unit' is not 'unit', 'chip' or a pin such as PA.0"}}),
    [](const testing::TestParamInfo<BadFile>& param) {
        // GoogleTest takes only letters, digits and underscores in such a name, so "unit twice"
        // becomes unit_twice.
        std::string name = param.param.what;
        for (char& c : name) {
            // The cast matters where char is signed: std::isalnum is undefined for negative values
            // other than EOF.
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

// Nothing that is not a file of a mapping's size is read: a device or a FIFO would never end.
TEST(MappingTest, AFileThatCannotBeReadIsAProblemOfTheFile) {
    // The process number keeps test processes that share the temporary directory from meeting each
    // other's files; mkfifo would fail on an existing name.
    std::string fifo = ::testing::TempDir() + "mapping_test." + std::to_string(getpid()) + ".fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string large = ::testing::TempDir() + "mapping_test." + std::to_string(getpid()) + ".map";
    // The size is 1048577 bytes, one more than 1 MiB. The temporary stream is closed at the end of
    // the statement, so the whole file is written before LoadMapping looks at it.
    std::ofstream(large) << std::string((1 << 20) + 1, '#');
    struct Case {
        std::string path, problem;
    };
    for (const Case& c :
         {Case{"/nonexistent/brevonix.map", "cannot be read: No such file or directory"},
          Case{"/dev/zero", "is not a regular file"}, Case{fifo, "is not a regular file"},
          Case{large, "is larger than 1 MiB: not a mapping"}}) {
        SCOPED_TRACE(c.path);
        MappingOutcome outcome = LoadMapping(c.path);
        EXPECT_FALSE(outcome.mapping);
        // This must stop the test on a wrong count, since the next check reads the first entry.
        ASSERT_EQ(outcome.problems.size(), 1u);
        EXPECT_EQ(ProblemText(outcome.problems[0]), c.path + ": " + c.problem);
    }
    std::remove(fifo.c_str());
    std::remove(large.c_str());
}

}  // namespace
}  // namespace brvx::gpio
