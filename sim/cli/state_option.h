// panel-sim's --save-state and --load-state: the panel's state in a file,
// written when the run ends at rest, read instead of booting.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "panel.h"

struct StateOption {
    std::string save;  // "" without --save-state
    std::string load;  // "" without --load-state
};

void addStateOptions(CLI::App& app, StateOption& option);

// The --load-state file, read before anything else is made; nothing
// without the option. Throws sim::Error "--load-state FILE: why".
std::optional<sim::Snapshot> readStateOption(const StateOption& option);
// Puts the read state into the panel in place of its boot; throws
// sim::Error "--load-state FILE: why" (another image, parts it lacks).
void restoreStateOption(const StateOption& option, const sim::Snapshot& state, sim::Panel& panel);
// Writes --save-state at the end of the run; false, having said why on
// standard error, when the panel is not at rest or the file cannot be written.
bool saveStateOption(const StateOption& option, const sim::Panel& panel);
