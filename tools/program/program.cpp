#include "program.h"

#include <charconv>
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
    const std::string name = option.get_type_name();
    return name.substr(0, name.find(':'));
}

// A validator that runs before the option's others, which would otherwise
// see the value first (CLI::Range reads it in any base too).
void first(CLI::App& app, const std::string& type, const CLI::Validator& validator)
{
    for (CLI::Option* option : app.get_options())
        if (valueType(*option) == type) option->transform(validator);
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) first(*sub, type, validator);
}

}  // namespace

const char* version() { return PANEL_VERSION; }

void prepare(CLI::App& app, const std::string& failed)
{
    app.set_version_flag("--version", app.get_name() + " " + version());
    const std::string statuses = "Exit status: 0 on success, 1 when " + failed + ", 2 on usage errors and bad input.";
    const std::string footer = app.get_footer();
    app.footer(footer.empty() ? statuses : footer + "\n\n" + statuses);
}

std::optional<int> parse(CLI::App& app, int argc, char** argv)
{
    first(app, "INT", decimal(static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
    first(app, "UINT", decimal());
    try {
        app.parse(argc, argv);
        return std::nullopt;
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return kOk;
    } catch (const CLI::CallForAllHelp&) {
        std::cout << app.help("", CLI::AppFormatMode::All);
        return kOk;
    } catch (const CLI::CallForVersion&) {
        std::cout << app.get_name() << " " << version() << "\n";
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
            if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
                return "must be a decimal number (digits 0-9 only), not '" + value + "'";
            uint64_t v = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), v);
            if (error != std::errc() || v > most) return "'" + value + "' is more than " + std::to_string(most);
            value = std::to_string(v);  // without leading zeros, which CLI11 would take for octal
            return {};
        },
        "");
}

void refuseEmptyText(CLI::App& app)
{
    first(app, "TEXT", CLI::Validator([](std::string& value) { return value.empty() ? "must not be empty" : ""; }, ""));
}

}  // namespace program
