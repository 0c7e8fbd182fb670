/*
 * Gives a command-line program its shared behaviour on top of CLI11: version and help text,
 * parsing turned into an exit status, prefixed messages and validators for option values. parse()
 * puts its number validators in front of those the options already carry, so it has to come after
 * the last option is added. A validator returns an empty string to accept a value or a message to
 * refuse it, which CLI11 raises as the error that parse() prints.
 */
#include "program.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>

#ifndef PANEL_VERSION
#error "PANEL_VERSION names the project's version"
#endif

namespace program {

namespace {

// The type CLI11 names for the option's values: get_type_name() adds the
// validators' descriptions after a ':'.
std::string valueType(const CLI::Option& option)
{
    // "FLOAT:0 < NUMBER <= 5" gives "FLOAT"; without a ':' find() returns npos and the whole name
    // is kept.
    const std::string name = option.get_type_name();
    return name.substr(0, name.find(':'));
}

// A validator that runs before the option's others, which would otherwise
// see the value first (CLI::Range reads it in any base too).
void first(CLI::App& app, const std::string& type, const CLI::Validator& validator)
{
    // transform() inserts at the front of the validators, where check() appends, and lets the
    // validator rewrite the value, as decimal() does.
    for (CLI::Option* option : app.get_options())
        if (valueType(*option) == type) option->transform(validator);
    // Without a filter get_subcommands() lists only the subcommands already parsed, which before
    // parsing is none.
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) first(*sub, type, validator);
}

}  // namespace

const char* version() { return PANEL_VERSION; }

void prepare(CLI::App& app, const std::string& failed)
{
    app.set_version_flag("--version", app.get_name() + " " + version());
    const std::string statuses = "Exit status: 0 on success, 1 when " + failed + ", 2 on usage errors and bad input.";
    const std::string footer = app.get_footer();
    // A footer set before this call is kept above the statuses; one set later replaces both.
    app.footer(footer.empty() ? statuses : footer + "\n\n" + statuses);
}

std::optional<int> parse(CLI::App& app, int argc, char** argv)
{
    // The limit is the largest int64_t; negative values are refused too, since '-' is no digit.
    first(app, "INT", decimal(static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
    first(app, "UINT", decimal());
    first(app, "FLOAT", real());
    // The help and version exceptions derive from CLI::ParseError, so their handlers must stand
    // before the general one, or --help would end with status 2.
    try {
        app.parse(argc, argv);
        return std::nullopt;
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return kOk;
    } catch (const CLI::CallForAllHelp&) {
        std::cout << app.help("", CLI::AppFormatMode::All);
        return kOk;
    } catch (const CLI::CallForVersion& e) {
        // What prepare() set, or what the program set in its place.
        std::cout << e.what() << "\n";
        return kOk;
    } catch (const CLI::ParseError& e) {
        std::cerr << app.get_name() << ": " << e.what() << "\n"
                  << app.get_name() << ": run with --help for the options\n";
        return kBadInput;
    }
}

int error(const CLI::App& app, const std::string& message, int status)
{
    std::cerr << app.get_name() << ": " << message << "\n";
    return status;
}

std::function<void(const std::string&)> log(const CLI::App& app)
{
    return [prefix = app.get_name() + ": "](const std::string& line) { std::cerr << prefix + line + "\n"; };
}

CLI::Validator positive(double most)
{
    // v <= most also refuses inf and nan, which stod accepts.
    const bool bounded = most < std::numeric_limits<double>::max();
    char limit[32];
    std::snprintf(limit, sizeof limit, "%.15g", most);
    const std::string expected =
        "must be a number greater than 0" + (bounded ? std::string(" and at most ") + limit : std::string());
    return CLI::Validator(
        [expected, most](std::string& value) -> std::string {
            try {
                size_t used = 0;
                const double v = std::stod(value, &used);
                // stod() stops at the first character it cannot use: for "5x" `used` is 1 of 2, so
                // the value is refused. Where it throws, the empty handler leads on to the same
                // message.
                if (used == value.size() && v > 0 && v <= most) return {};
            } catch (const std::exception&) {
            }
            return expected + ", not " + value;
        },
        bounded ? std::string("0 < NUMBER <= ") + limit : std::string("NUMBER > 0"));
}

CLI::Validator decimal(uint64_t most)
{
    return CLI::Validator(
        [most](std::string& value) -> std::string {
            // Must come first: from_chars() would stop at a stray character without an error, and
            // `end` is not looked at.
            if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
                return "must be a decimal number (digits 0-9 only), not '" + value + "'";
            uint64_t v = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), v);
            // A number beyond 64 bits gives an error code and leaves v at 0, so the limit alone
            // would let it through.
            if (error != std::errc() || v > most) return "'" + value + "' is more than " + std::to_string(most);
            value = std::to_string(v);  // without leading zeros, which CLI11 would take for octal
            return {};
        },
        "");
}

CLI::Validator real()
{
    return CLI::Validator(
        [](std::string& value) -> std::string {
            const std::string refused = "must be a finite decimal number, not '" + value + "'";
            // The form is walked by hand because from_chars() alone takes "inf" and "nan". `i` is
            // the position reached: "-1.5e3" must end at 6, its size.
            size_t i = value.size() > 0 && value[0] == '-' ? 1 : 0;
            const auto digits = [&] {
                const size_t from = i;
                while (i < value.size() && value[i] >= '0' && value[i] <= '9') ++i;
                return i - from;
            };
            size_t mantissa = digits();
            if (i < value.size() && value[i] == '.') {
                ++i;
                mantissa += digits();
            }
            // A digit on either side of the point is enough: "5." and ".5" pass, "." and "-" do
            // not.
            if (mantissa == 0) return refused;
            if (i < value.size() && (value[i] == 'e' || value[i] == 'E')) {
                ++i;
                if (i < value.size() && (value[i] == '+' || value[i] == '-')) ++i;
                if (digits() == 0) return refused;
            }
            if (i != value.size()) return refused;
            double v = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), v);
            // "1e999" is well formed and is refused only here.
            if (error != std::errc() || !std::isfinite(v)) return refused;
            return {};
        },
        "");
}

CLI::Validator between(double least, double most)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.15g..%.15g", least, most);
    const std::string range = text;
    return CLI::Validator(
        [range, least, most](std::string& value) -> std::string {
            try {
                size_t used = 0;
                const double v = std::stod(value, &used);
                if (used == value.size() && v >= least && v <= most) return {};
            } catch (const std::exception&) {
            }
            return "must be a number in " + range + ", not " + value;
        },
        range);
}

void refuseEmptyText(CLI::App& app)
{
    // Goes by the type name, so an option renamed with type_name() or added after this call is not
    // reached.
    first(app, "TEXT", CLI::Validator([](std::string& value) { return value.empty() ? "must not be empty" : ""; }, ""));
}

}  // namespace program
