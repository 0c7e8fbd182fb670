// stack-report: prints the worst stack depth below each entry point of the
// image, from the .ci call graphs of the objects linked into it.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>

#include "call_graph.h"
#include "program.h"

namespace {

enum class Mode { Thread, Handler };

struct Root {
    std::string name;
    uint32_t entryBytes;  // stacked by the core or the caller before the function runs
    const char* role;
    Mode mode;
    const char* callback = nullptr;  // reached through a pointer from the root, stacked on top
};

struct BadBuild : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The call graphs of exactly the objects that the map file says were linked
// into the image, so that other targets of the same build (or other builds
// below the folder) never mix in.
std::vector<std::filesystem::path> graphFiles(const std::filesystem::path& dir, const std::string& image)
{
    const std::filesystem::path cache = dir / "CMakeCache.txt";
    std::ifstream cacheIn(cache);
    if (!cacheIn) throw BadBuild(dir.string() + " is not a build folder (no CMakeCache.txt)");
    std::string line;
    bool cross = false;
    while (std::getline(cacheIn, line))
        if (line.rfind("CMAKE_TOOLCHAIN_FILE:", 0) == 0 && line.find("arm-none-eabi") != std::string::npos) cross = true;
    if (!cross) throw BadBuild(dir.string() + " is not a cross build (its toolchain is not arm-none-eabi)");

    const std::filesystem::path map = dir / (image + ".map");
    std::ifstream mapIn(map);
    if (!mapIn) throw BadBuild(dir.string() + " has no " + image + ".map (build the cross preset first)");
    static const std::regex object(R"((\S+)\.(obj|o)\b)");
    std::set<std::filesystem::path> graphs;
    while (std::getline(mapIn, line)) {
        for (std::sregex_iterator it(line.begin(), line.end(), object), end; it != end; ++it) {
            const std::filesystem::path ci = dir / ((*it)[1].str() + ".ci");
            if (std::filesystem::is_regular_file(ci)) graphs.insert(ci);
        }
    }
    if (graphs.empty())
        throw BadBuild(map.string() + " names no object with a call graph (build with -fcallgraph-info=su)");
    return {graphs.begin(), graphs.end()};
}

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
                 "(.ci files) that the cross build writes with -fcallgraph-info=su for the objects linked into the "
                 "image (as its map file lists them). Depths follow direct calls; calls through function pointers "
                 "(service slots, message procedures, driver entries) are not followed and are listed, so each "
                 "entry that the resident firmware calls has a line of its own. The last line adds the deepest "
                 "interrupt to the deepest thread-mode path: the figure to hold against the image's stack.",
                 "stack-report"};
    program::prepare(app, "an entry point is missing from the call graphs");
    std::string dir;
    std::string image = "panel_app";
    std::vector<std::string> extra;
    app.add_option("build-dir", dir, "the cross build folder")->required()->check(CLI::ExistingDirectory);
    app.add_option("--image", image, "the image whose objects to read (its map file is IMAGE.map)")
        ->capture_default_str();
    app.add_option("--root", extra, "another function to report, by name (thread mode)");
    if (const auto exit = program::parse(app, argc, argv)) return *exit;

    stack::Graph graph;
    try {
        for (const std::filesystem::path& file : graphFiles(dir, image)) {
            std::ifstream in(file);
            if (!graph.read(in, file.string())) throw BadBuild(file.string() + ": not a call graph");
        }
    } catch (const BadBuild& e) {
        return program::error(app, e.what(), program::kBadInput);
    }
    if (!graph.duplicates().empty()) {
        for (const stack::Duplicate& d : graph.duplicates())
            program::error(app, "function " + plainName(graph, d.title) + " found twice: in " + d.first + " and in " +
                                    d.second, program::kBadInput);
        return program::kBadInput;
    }

    std::vector<Root> roots = {
        {"main", 8, "called by ResetISR, which pushes 8 bytes", Mode::Thread},
        {"SysTickIntHandler", 32, "SysTick exception", Mode::Handler},
        {"I2CIntHandler", 32, "external interrupt 8", Mode::Handler},
        {"TouchScreenIntHandler", 32, "external interrupt 17", Mode::Handler},
        {"default_timer_proc", 0, "scan handler, from the queue drain", Mode::Thread},
        {"CanvasMsgProc", 0, "canvas messages, from the queue drain", Mode::Thread},
        {"TimerMsgProc", 0, "timer messages, from the queue drain", Mode::Thread, "Timer11OnExecute"},
        {"Timer11OnExecute", 0, "timer callback", Mode::Thread},
        {"RAM_WidgetMessageQueueProcess", 0, "the image's own drain", Mode::Thread},
    };
    for (const std::string& name : extra) roots.push_back({name, 0, "requested", Mode::Thread});

    std::cout << "Worst stack depth in bytes (frame sizes from the compiler; 32 = exception frame)\n";
    int missing = 0;
    struct Worst {
        uint32_t bytes = 0;
        std::string path;
    } thread, handler;
    const auto depthOf = [&](const std::string& name) -> std::optional<stack::Depth> {
        const auto title = graph.find(name);
        if (!title) {
            program::error(app, "no function " + name + " in the call graphs", program::kFailed);
            ++missing;
            return std::nullopt;
        }
        return graph.worst(*title);
    };
    for (const Root& root : roots) {
        const auto d = depthOf(root.name);
        if (!d) continue;
        uint32_t bytes = d->bytes + root.entryBytes;
        std::string path = joined(graph, d->path, " > ");
        std::cout << "  " << root.name << ": " << bytes << "  (" << root.role << ")\n"
                  << "      deepest: " << path << "\n";
        if (!d->indirect.empty())
            std::cout << "      calls through pointers from: "
                      << joined(graph, {d->indirect.begin(), d->indirect.end()}, ", ") << "\n";
        if (!d->unknown.empty())
            std::cout << "      library code not counted: " << joined(graph, {d->unknown.begin(), d->unknown.end()}, ", ")
                      << "\n";
        if (d->recursive) std::cout << "      recursion cut\n";
        if (root.callback) {
            // The pointer call leaves the root's own frame on the stack.
            const auto title = graph.find(root.name);
            const auto callback = depthOf(root.callback);
            if (!callback) continue;
            bytes = graph.functions().at(*title).bytes.value_or(0) + root.entryBytes + callback->bytes;
            path = root.name + std::string(" > ") + joined(graph, callback->path, " > ");
            std::cout << "      with " << root.callback << ": " << bytes << "\n";
        }
        Worst& worst = root.mode == Mode::Thread ? thread : handler;
        if (bytes > worst.bytes) worst = {bytes, path};
    }
    std::cout << "Thread mode and the deepest interrupt on top: " << thread.bytes + handler.bytes << " bytes\n"
              << "  thread mode: " << thread.bytes << "  (" << thread.path << ")\n"
              << "  interrupt:   " << handler.bytes << "  (" << handler.path << ")\n";
    return missing == 0 ? program::kOk : program::kFailed;
}
