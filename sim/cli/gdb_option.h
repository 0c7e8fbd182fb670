// panel-sim's --gdb and --gdb-wait: the GDB stub on the running panel.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "gdb/machine_target.h"
#include "run_control.h"

struct GdbOption {
    std::string address;  // [HOST:]PORT, "" without --gdb
    bool wait = false;
};

void addGdbOptions(CLI::App& app, GdbOption& option);

// The stub listening as --gdb says (halted for GDB at the start with
// --gdb-wait), or nothing without --gdb. Throws std::runtime_error with
// the message when the address is bad or cannot be listened on.
std::unique_ptr<gdb::MachineTarget> startGdb(const GdbOption& option, sim::RunControl& control);
