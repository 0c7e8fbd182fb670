/*
 * Turns --gdb and --gdb-wait into a listening stub on a RunControl. addGdbOptions binds the flags
 * to a GdbOption, which must outlive the parse. startGdb reads it afterwards, and hands the caller
 * a target that keeps using the given control.
 */
#include "cli/gdb_option.h"

#include <iostream>

#include "net/address.h"

void addGdbOptions(CLI::App& app, GdbOption& option)
{
    auto* gdbOption = app.add_option("--gdb", option.address,
                                     "GDB remote stub on [HOST:]PORT (HOST 127.0.0.1 unless given): "
                                     "gdb-multiarch panel_app.elf -ex 'target remote :PORT'");
    app.add_flag("--gdb-wait", option.wait, "halt before the first instruction of ResetISR until GDB continues")
        ->needs(gdbOption);
}

std::unique_ptr<gdb::MachineTarget> startGdb(const GdbOption& option, sim::RunControl& control)
{
    // No --gdb is no error: the caller gets null and tests for it.
    if (option.address.empty()) return nullptr;
    std::string why;
    const auto address = net::parseListenAddress(option.address, &why);
    // A bad address and a failed listen both leave as std::runtime_error with the option's text in
    // front, so one catch serves the caller.
    if (!address) throw std::runtime_error("--gdb " + option.address + ": " + why);
    std::unique_ptr<gdb::MachineTarget> target;
    try {
        target = std::make_unique<gdb::MachineTarget>(
            control, address->host, address->port,
            [](const std::string& line) { std::cerr << "panel-sim: gdb: " << line << "\n"; });
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("--gdb " + option.address + ": " + e.what());
    }
    gdb::Server& server = target->server();
    std::cerr << "panel-sim: gdb: listening on " << server.address() << "\n";
    if (!server.loopback())
        std::cerr << "panel-sim: warning: --gdb " << server.address()
                  << " is open to other machines: anyone who reaches it can drive the panel\n";
    // The halt is asked for before the target is returned, so before the caller boots the panel.
    if (option.wait) {
        std::cerr << "panel-sim: gdb: waiting for GDB on " << server.address() << "\n";
        target->haltAtStart();
    }
    return target;
}
