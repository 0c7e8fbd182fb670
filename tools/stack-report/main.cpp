// stack-report: prints the worst stack depth below each entry point of the
// image, from the .ci call graphs of the objects linked into it.

#include <iostream>

#include "program.h"
#include "report.h"

// Runs in stages, each needing the one before: parse the options, read the call graphs of the
// linked objects into one graph, reject it if a function is defined twice, then let summarize
// print the report and hand back what it could not find. Bad input ends the run before any report
// line is printed.
int main(int argc, char** argv)
{
    CLI::App app{"Prints the worst stack depth below each entry point of a panel image, from the call graphs "
                 "(.ci files) that the cross build writes with -fcallgraph-info=su for the objects linked into the "
                 "image (as its map file lists them, without the functions the linker discarded). Depths follow "
                 "direct calls; calls through function pointers (service slots, message procedures, driver entries) "
                 "are not followed and are listed, so each entry that the resident firmware calls has a line of its "
                 "own. The callbacks of the image's frames are found by their generated names (<Name>OnExecute, "
                 "On<Name>Paint, <Name>MsgProc) and the touch callback by its form; the deepest of each kind is "
                 "added on top of the entry point that calls it. The last line adds the deepest interrupt to the "
                 "deepest thread-mode path: the figure to hold against the image's stack.",
                 "stack-report"};
    program::prepare(app, "an entry point is missing from the call graphs");
    std::string dir;
    std::string image = "panel_app";
    std::vector<std::string> extra;
    app.add_option("build-dir", dir, "the cross build folder")->required()->check(CLI::ExistingDirectory);
    app.add_option("--image", image, "the image whose objects to read (its map file is IMAGE.map)")
        ->capture_default_str();
    // Each name is looked up like a fixed entry point and counts as thread mode, so it can raise
    // the final total; one that is not found makes the run fail.
    app.add_option("--root", extra, "another function to report, by name (thread mode)");
    program::refuseEmptyText(app);
    if (const auto exit = program::parse(app, argc, argv)) return *exit;

    // Declared outside the try block because the report below still needs it.
    stack::Graph graph;
    try {
        graph = stack::readGraph(dir, image);
    } catch (const stack::BadBuild& e) {
        return program::error(app, e.what(), program::kBadInput);
    }
    // The graph keeps one entry per title, so with two definitions a depth could rest on the wrong
    // frame size.
    if (!graph.duplicates().empty()) {
        for (const stack::Duplicate& d : graph.duplicates())
            program::error(app, "function " + stack::plainName(graph, d.title) + " found twice: in " + d.first +
                                    " and in " + d.second, program::kBadInput);
        return program::kBadInput;
    }
    const stack::Summary summary = stack::summarize(graph, extra, &std::cout);
    // The report is already printed by now, and its totals cover only the functions found. If a
    // frame has TickOnExecute but the image lacks TimerMsgProc, the message names TimerMsgProc "to
    // run TickOnExecute".
    for (const stack::Missing& m : summary.missing) {
        const std::string why = m.runs.empty() ? "" : " to run " + m.runs;
        program::error(app, "no function " + m.name + " in the call graphs" + why, program::kFailed);
    }
    return summary.missing.empty() ? program::kOk : program::kFailed;
}
