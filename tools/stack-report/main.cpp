// stack-report: prints the worst stack depth below each entry point of the
// image, from the .ci call graphs of the cross build.

#include <CLI/CLI.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "call_graph.h"

namespace {

struct Root {
    std::string name;
    uint32_t entryBytes;  // stacked by the core before the function runs
    const char* role;
};

std::string plainName(const stack::Graph& graph, const std::string& title)
{
    const auto it = graph.functions().find(title);
    if (it == graph.functions().end() || it->second.signature.empty()) return title;
    const std::string& s = it->second.signature;
    const std::string head = s.substr(0, s.find('('));
    const size_t space = head.find_last_of(" *&");
    return space == std::string::npos ? head : head.substr(space + 1);
}

std::string joined(const stack::Graph& graph, const std::vector<std::string>& titles, const char* separator)
{
    std::string out;
    for (const std::string& t : titles) out += (out.empty() ? "" : separator) + plainName(graph, t);
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Prints the worst stack depth below each entry point of the panel image, from the call graphs "
                 "(.ci files) that the cross build writes with -fcallgraph-info=su. Depths follow direct calls; "
                 "calls through function pointers (service slots, message procedures, driver entries) are not "
                 "followed and are listed, so each entry that the resident firmware calls has a line of its own."};
    std::string dir;
    std::vector<std::string> extra;
    app.add_option("build-dir", dir, "cross build folder (searched recursively for .ci files)")
        ->required()
        ->check(CLI::ExistingDirectory);
    app.add_option("--root", extra, "another function to report, by name");
    CLI11_PARSE(app, argc, argv);

    stack::Graph graph;
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".ci") continue;
        std::ifstream in(entry.path());
        if (!graph.read(in)) {
            std::cerr << "stack-report: " << entry.path().string() << ": not a call graph\n";
            return 1;
        }
        ++files;
    }
    if (files == 0) {
        std::cerr << "stack-report: no .ci files under " << dir << " (build the cross preset first)\n";
        return 1;
    }

    std::vector<Root> roots = {
        {"main", 0, "called by ResetISR (which pushes 8 bytes more)"},
        {"SysTickIntHandler", 32, "SysTick exception"},
        {"I2CIntHandler", 32, "external interrupt 8"},
        {"TouchScreenIntHandler", 32, "external interrupt 17"},
        {"default_timer_proc", 0, "scan handler, from the queue drain"},
        {"CanvasMsgProc", 0, "canvas messages, from the queue drain"},
        {"TimerMsgProc", 0, "timer messages, from the queue drain"},
        {"Timer11OnExecute", 0, "timer callback"},
        {"RAM_WidgetMessageQueueProcess", 0, "the image's own drain"},
    };
    for (const std::string& name : extra) roots.push_back({name, 0, "requested"});

    std::cout << "Worst stack depth in bytes (frame sizes from the compiler; 32 = exception frame)\n";
    int missing = 0;
    for (const Root& root : roots) {
        const auto title = graph.find(root.name);
        if (!title) {
            std::cerr << "stack-report: no function " << root.name << " in the call graphs\n";
            ++missing;
            continue;
        }
        const stack::Depth d = graph.worst(*title);
        std::cout << "  " << root.name << ": " << d.bytes + root.entryBytes << "  (" << root.role << ")\n"
                  << "      deepest: " << joined(graph, d.path, " > ") << "\n";
        if (!d.indirect.empty())
            std::cout << "      calls through pointers from: "
                      << joined(graph, {d.indirect.begin(), d.indirect.end()}, ", ") << "\n";
        if (!d.unknown.empty())
            std::cout << "      library code not counted: " << joined(graph, {d.unknown.begin(), d.unknown.end()}, ", ")
                      << "\n";
        if (d.recursive) std::cout << "      recursion cut\n";
    }
    return missing == 0 ? 0 : 1;
}
