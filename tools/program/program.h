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
std::optional<int> parse(CLI::App& app, int argc, char** argv);

// "program: message" on standard error; returns `status` for `return
// program::error(...)`.
int error(const CLI::App& app, const std::string& message, int status);

// A finite number greater than 0 and at most `most`, with a message that
// names the option and the value (CLI11's own range check prints the type's
// whole range).
CLI::Validator positive(double most = std::numeric_limits<double>::max());

}  // namespace program
