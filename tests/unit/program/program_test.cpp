// program::parse and its validators on a small program of integer, floating
// and text options, as the tools declare them.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "program.h"

namespace {

// The variables the test options write to. Their starting values are part of the tests: an option
// that is not given must leave its value as it was, so 7 in count or seed means untouched.
struct Values {
    int slave = 1;
    unsigned count = 7;
    uint64_t seed = 7;
    std::vector<unsigned> sizes;
    double rate = 0;
    std::string colour;
    std::string device;
    std::vector<std::string> watched;
};

// What one run of parse() gives: the exit code if the program should end, what it printed to
// stderr, and the option values.
struct Parsed {
    std::optional<int> exit;  // nothing: the program goes on
    std::string err;
    Values values;
};

// `args` parsed by "prog", with refuseEmptyText() when `textNames`.
Parsed parse(std::vector<std::string> args, bool textNames = false)
{
    Parsed parsed;
    // The options are bound to the values inside the result, so what the parser stores is returned
    // without copying it across.
    Values& v = parsed.values;
    CLI::App app{"A test program.", "prog"};
    program::prepare(app);
    app.add_option("--slave", v.slave)->check(CLI::Range(1, 247));
    app.add_option("--count", v.count);
    app.add_option("--seed", v.seed);
    app.add_option("--size", v.sizes);
    app.add_option("--rate", v.rate)->check(program::positive());
    app.add_option("--colour", v.colour);
    app.add_option("--device", v.device);
    app.add_option("--watch", v.watched);
    // This comes after the options are declared, so that the app already has the text options it
    // is to apply to.
    if (textNames) program::refuseEmptyText(app);
    // The first argument is the program's name, as in a real argv, so the tests list only the
    // options.
    args.insert(args.begin(), "prog");
    // The pointers lead into the strings of args, which must not be changed or resized after this
    // until parsing is done.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // Messages go to stderr, so it is captured around the call alone; parse() returns the exit
    // code instead of ending the process, which lets the test go on.
    testing::internal::CaptureStderr();
    parsed.exit = program::parse(app, static_cast<int>(argv.size()), argv.data());
    parsed.err = testing::internal::GetCapturedStderr();
    return parsed;
}

TEST(ProgramParse, IntegerOptionsReadDecimalWithLeadingZerosIgnored)
{
    struct Case {
        std::vector<std::string> args;
        int slave;
        unsigned count;
        uint64_t seed;
    };
    // A leading zero does not mean octal: "010" is 10, and "08", which has no octal reading, is 8.
    // Extra zeros before the largest 64-bit value do not count as overflow either.
    const Case cases[] = {
        {{"--count", "010"}, 1, 10, 7},
        {{"--count", "0"}, 1, 0, 7},
        {{"--count", "000"}, 1, 0, 7},
        {{"--count=08"}, 1, 8, 7},
        {{"--slave", "010"}, 10, 7, 7},
        {{"--slave", "0247"}, 247, 7, 7},
        {{"--seed", "18446744073709551615"}, 1, 7, UINT64_MAX},
        {{"--seed", "0018446744073709551615"}, 1, 7, UINT64_MAX},
    };
    for (const Case& c : cases) {
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.exit, std::nullopt) << c.args[0] << " " << c.args.back() << ": " << p.err;
        EXPECT_EQ(p.values.slave, c.slave) << c.args.back();
        EXPECT_EQ(p.values.count, c.count) << c.args.back();
        EXPECT_EQ(p.values.seed, c.seed) << c.args.back();
    }
    // A repeated option collects its values in the order given, each read as decimal.
    EXPECT_EQ(parse({"--size", "010", "--size", "09"}).values.sizes, (std::vector<unsigned>{10, 9}));
}

TEST(ProgramParse, RefusesIntegersNotInDecimalNamingTheOptionAndTheText)
{
    const std::string notDecimal = "must be a decimal number (digits 0-9 only), not ";
    // Each message names the option and quotes the text as typed. A sign is refused even where the
    // value would fit, as in "+5" and "-0". The two overflow cases are one above the limit: the
    // unsigned option stops at 2^64 - 1, the signed one at 2^63 - 1, and that limit is reported
    // rather than the range 1 to 247.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--count", "0x10"}, "--count: " + notDecimal + "'0x10'"},
        {{"--count", "1e3"}, "--count: " + notDecimal + "'1e3'"},
        {{"--count", "+5"}, "--count: " + notDecimal + "'+5'"},
        {{"--count", "-0"}, "--count: " + notDecimal + "'-0'"},
        {{"--count", "12abc"}, "--count: " + notDecimal + "'12abc'"},
        {{"--count", ""}, "--count: " + notDecimal + "''"},
        {{"--count", " 5"}, "--count: " + notDecimal + "' 5'"},
        {{"--count", "0b11"}, "--count: " + notDecimal + "'0b11'"},
        {{"--slave", "0x10"}, "--slave: " + notDecimal + "'0x10'"},
        {{"--slave", "-5"}, "--slave: " + notDecimal + "'-5'"},
        {{"--seed", "-1"}, "--seed: " + notDecimal + "'-1'"},
        {{"--size", "4", "--size", "0x8"}, "--size: " + notDecimal + "'0x8'"},
        {{"--seed", "18446744073709551616"}, "--seed: '18446744073709551616' is more than 18446744073709551615"},
        {{"--slave", "9223372036854775808"}, "--slave: '9223372036854775808' is more than 9223372036854775807"},
    };
    for (const auto& c : cases) {
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.exit, program::kBadInput) << c.message;
        // Only the start of the output is compared, up to the end of the first line, so further
        // text may follow.
        EXPECT_EQ(p.err.rfind("prog: " + c.message + "\n", 0), 0u) << p.err;
    }
}

TEST(ProgramParse, FloatingAndTextOptionsKeepTheirOwnReading)
{
    // "0x10" and the empty text would be refused for an integer option but are ordinary text here;
    // the empty device passes because refuseEmptyText() was not applied.
    const Parsed p = parse({"--rate", "1e3", "--colour", "0x10", "--device", ""});
    EXPECT_EQ(p.exit, std::nullopt) << p.err;
    EXPECT_EQ(p.values.rate, 1000.0);
    EXPECT_EQ(p.values.colour, "0x10");
    EXPECT_EQ(p.values.device, "");
}

TEST(ProgramParse, FloatingOptionsReadFiniteDecimalNumbersOnly)
{
    // A digit may be missing before or after the point but not on both sides, and a leading zero
    // still means decimal, so "010" is 10.
    const struct {
        std::string text;
        double value;
    } good[] = {{"24", 24}, {"0.05", 0.05}, {".5", 0.5}, {"2.", 2}, {"1e3", 1000}, {"1E-2", 0.01}, {"010", 10}};
    for (const auto& c : good) {
        const Parsed p = parse({"--rate", c.text});
        EXPECT_EQ(p.exit, std::nullopt) << c.text << ": " << p.err;
        EXPECT_EQ(p.values.rate, c.value) << c.text;
    }
    // The C library's own conversion would take several of these, among them hexadecimal, nan, inf
    // and a leading space. "1e400" has the right form but is too large for a double, so it is not
    // finite.
    const std::string bad[] = {"0x10", "0x1p4", "nan", "NaN", "inf", "-inf", "infinity", "1e400", "+1", " 1",
                               "1 ", "1e", "e3", ".", "1.2.3", "1,5", ""};
    for (const std::string& text : bad) {
        const Parsed p = parse({"--rate", text});
        EXPECT_EQ(p.exit, program::kBadInput) << "'" << text << "'";
        EXPECT_EQ(p.err.rfind("prog: --rate: must be a finite decimal number, not '" + text + "'\n", 0), 0u)
            << p.err;
    }
}

TEST(ProgramParse, BetweenRefusesNumbersOutsideItsRangeAndNaN)
{
    // A validator returns an empty string when it accepts and the error text when it refuses; both
    // ends of the range are accepted.
    for (const std::string text : {"0", "0.3", "1"})
        EXPECT_TRUE(program::between(0, 1)(std::string(text)).empty()) << text;
    // NaN compares false with both bounds, so a check that only asks whether the number is below
    // or above them would let it through.
    for (const std::string text : {"-0.1", "1.5", "nan", "inf", "x"})
        EXPECT_EQ(program::between(0, 1)(std::string(text)), "must be a number in 0..1, not " + text);
}

TEST(ProgramParse, RefuseEmptyTextRefusesAnEmptyValueNamingTheOption)
{
    // An empty value is found among several for one option, and also when a later option is fine.
    const struct {
        std::vector<std::string> args;
        std::string option;
    } cases[] = {
        {{"--device", ""}, "--device"},
        {{"--watch", "a", "--watch", ""}, "--watch"},
        {{"--colour", "", "--device", "x"}, "--colour"},
    };
    for (const auto& c : cases) {
        const Parsed p = parse(c.args, true);
        EXPECT_EQ(p.exit, program::kBadInput) << c.option;
        EXPECT_EQ(p.err.rfind("prog: " + c.option + ": must not be empty\n", 0), 0u) << p.err;
    }
    // With the check on, filled text options and integer options are read as before.
    const Parsed good = parse({"--device", "/dev/ttyS0", "--watch", "a", "--count", "3"}, true);
    EXPECT_EQ(good.exit, std::nullopt) << good.err;
    EXPECT_EQ(good.values.device, "/dev/ttyS0");
    EXPECT_EQ(good.values.count, 3u);
}

}  // namespace
