// The conventions every program of the project follows: exit statuses, error
// messages as "program: message" on standard error, --help and --version.
//
//   CLI::App app{"What it does.", "imgconv"};
//   program::prepare(app);                 // --version, exit statuses in --help
//   app.add_option(...);
//   if (const auto exit = program::parse(app, argc, argv)) return *exit;
//   ...
//   return program::kOk;
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace program {

enum Exit : int {
    kOk = 0,        // the work is done
    kFailed = 1,    // the work failed: a fatal state of the image, a failed check
    kBadInput = 2,  // usage errors and bad input
};

// The project's version, as --version prints it.
const char* version();

// Adds --version and states the exit statuses in the help text; `failed`
// says what exit status 1 means for this program.
void prepare(CLI::App& app, const std::string& failed = "the work failed");

// Parses the command line. Returns the status to exit with when the program
// should stop here (after --help or --version: kOk; on a usage error, printed
// as "program: message": kBadInput), or nothing to go on.
//
// Every integer option (one that CLI11 names INT or UINT, as it does for an
// integer variable unless type_name() renames it) goes through decimal()
// first: the values are decimal, whatever the option.
//
// Every floating option (FLOAT) goes through real() first: its values are
// finite decimal numbers too.
std::optional<int> parse(CLI::App& app, int argc, char** argv);

// "program: message" on standard error; returns `status` for `return
// program::error(...)`.
int error(const CLI::App& app, const std::string& message, int status);

// Where the libraries' messages go in a program: each line as "program:
// line" on standard error, written whole, so that lines from several
// threads do not mix.
std::function<void(const std::string&)> log(const CLI::App& app);

// A finite number greater than 0 and at most `most`, with a message that
// names the option and the value (CLI11's own range check prints the type's
// whole range).
CLI::Validator positive(double most = std::numeric_limits<double>::max());

// Digits 0-9 only, of a number at most `most`; leading zeros are dropped, so
// "010" is 10. CLI11 alone reads integers in any base ("010" as 8, "0x10" as
// 16), with a sign or spaces, and saturates at the 64-bit limits.
CLI::Validator decimal(uint64_t most = std::numeric_limits<uint64_t>::max());

// A finite decimal number: digits with an optional fraction and exponent
// ("24", "0.05", ".5", "1e3", "-2"); no hexadecimal ("0x10", which strtod
// reads as 16), no "nan" or "inf", no sign '+' or spaces, nothing that
// overflows a double.
CLI::Validator real();

// A number from `least` to `most`, both included (nan is in no range).
CLI::Validator between(double least, double most);

// Refuses an empty value for every text option of `app`, for programs whose
// text options all name something (a file, a device, an address), where ""
// would read as the option not given.
void refuseEmptyText(CLI::App& app);
}  // namespace program
