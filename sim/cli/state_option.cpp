/*
 * Moves the panel's whole state between a file and a running panel, for --save-state and
 * --load-state. Loading is split in two because the file is read before a panel exists:
 * readStateOption gives the snapshot, and restoreStateOption later puts it into the panel. Those
 * two throw, to refuse a run before it starts, while saveStateOption reports by its result.
 */
#include "state_option.h"

#include <iostream>

void addStateOptions(CLI::App& app, StateOption& option)
{
    app.add_option("--save-state", option.save,
                   "file that the panel's whole state is written to when the run ends (at rest: with this option "
                   "Ctrl-C ends the run at the next slice, a second Ctrl-C at once without the state)");
    app.add_option("--load-state", option.load,
                   "start from a state that --save-state wrote (for the same image) instead of booting; "
                   "--seconds then counts from there");
}

std::optional<sim::Snapshot> readStateOption(const StateOption& option)
{
    if (option.load.empty()) return std::nullopt;
    try {
        return sim::Snapshot::load(option.load);
    } catch (const sim::Error& e) {
        throw sim::Error(std::string("--load-state ") + e.what());
    }
}

void restoreStateOption(const StateOption& option, const sim::Snapshot& state, sim::Panel& panel)
{
    try {
        panel.restore(state);
    } catch (const sim::Error& e) {
        throw sim::Error("--load-state " + option.load + ": " + e.what());
    }
}

bool saveStateOption(const StateOption& option, const sim::Panel& panel)
{
    // Nothing asked for counts as success, so the caller's exit code is unaffected.
    if (option.save.empty()) return true;
    sim::Snapshot state;
    try {
        // The snapshot is taken in full before the file is touched: a panel that cannot give one
        // leaves an earlier state file as it was.
        state = panel.snapshot();
    } catch (const sim::Error& e) {
        std::cerr << "panel-sim: --save-state " << option.save << ": not written: " << e.what() << "\n";
        return false;
    }
    try {
        state.save(option.save);
    } catch (const sim::Error& e) {
        std::cerr << "panel-sim: --save-state " << e.what() << "\n";
        return false;
    }
    std::cerr << "panel-sim: state saved to " << option.save << "\n";
    return true;
}
