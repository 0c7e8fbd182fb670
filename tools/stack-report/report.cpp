#include "report.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <set>

namespace stack {

namespace {

enum class Mode { Thread, Handler };

struct Root {
    std::string name;
    uint32_t entryBytes;  // stacked by the core or the caller before the function runs
    const char* role;
    Mode mode;
    const char* callback = nullptr;  // reached through a pointer from the root, stacked on top
    bool drained = false;            // entered by the queue drain's delivery, whose frames lie below
};

std::string joined(const Graph& graph, const std::vector<std::string>& titles, const char* separator)
{
    std::string out;
    for (const std::string& t : titles) out += (out.empty() ? "" : separator) + plainName(graph, t);
    return out;
}

}  // namespace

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

std::string plainName(const Graph& graph, const std::string& title)
{
    const auto it = graph.functions().find(title);
    if (it == graph.functions().end() || it->second.signature.empty()) return title;
    const std::string& s = it->second.signature;
    const std::string head = s.substr(0, s.find('('));
    const size_t space = head.find_last_of(" *&");
    return space == std::string::npos ? head : head.substr(space + 1);
}

Graph readGraph(const std::filesystem::path& dir, const std::string& image)
{
    Graph graph;
    for (const std::filesystem::path& file : graphFiles(dir, image)) {
        std::ifstream in(file);
        if (!graph.read(in, file.string())) throw BadBuild(file.string() + ": not a call graph");
    }
    return graph;
}

Summary summarize(const Graph& graph, const std::vector<std::string>& extraRoots, std::ostream* out)
{
    std::ostream discard(nullptr);
    if (out == nullptr) out = &discard;
    std::vector<Root> roots = {
        {"main", 8, "called by ResetISR, which pushes 8 bytes", Mode::Thread},
        {"SysTickIntHandler", 32, "SysTick exception", Mode::Handler},
        {"I2CIntHandler", 32, "external interrupt 8", Mode::Handler},
        {"TouchScreenIntHandler", 32, "external interrupt 17", Mode::Handler},
        {"default_timer_proc", 0, "scan handler, from the queue drain", Mode::Thread, nullptr, true},
        {"CanvasMsgProc", 0, "canvas messages, from the queue drain", Mode::Thread, nullptr, true},
        {"TimerMsgProc", 0, "timer messages, from the queue drain", Mode::Thread, "Timer11OnExecute", true},
        {"Timer11OnExecute", 0, "timer callback, from the queue drain", Mode::Thread, nullptr, true},
        {"RAM_WidgetMessageQueueProcess", 0, "the image's own drain", Mode::Thread},
    };
    for (const std::string& name : extraRoots) roots.push_back({name, 0, "requested", Mode::Thread});

    Summary summary;
    Worst& thread = summary.thread;
    Worst& handler = summary.handler;
    (*out) << "Worst stack depth in bytes (frame sizes from the compiler; 32 = exception frame)\n";
    const auto depthOf = [&](const std::string& name) -> std::optional<Depth> {
        const auto title = graph.find(name);
        if (!title) {
            // A callback is also a root of its own: name it once.
            if (std::find(summary.missing.begin(), summary.missing.end(), name) == summary.missing.end())
                summary.missing.push_back(name);
            return std::nullopt;
        }
        return graph.worst(*title);
    };
    // A message procedure runs on top of the drain and the delivery that
    // calls it through a pointer: the drain's deepest path and the deeper
    // of the two deliveries (both paths end at that pointer call or above).
    uint32_t drainBytes = 0;
    for (const char* below : {"RAM_WidgetMessageQueueProcess"}) {
        if (const auto title = graph.find(below)) drainBytes += graph.worst(*title).bytes;
    }
    uint32_t sendBytes = 0;
    for (const char* send : {"RAM_WidgetMessageSendPreOrder", "RAM_WidgetMessageSendPostOrder"}) {
        if (const auto title = graph.find(send)) sendBytes = std::max(sendBytes, graph.worst(*title).bytes);
    }
    drainBytes += sendBytes;
    if (drainBytes != 0)
        (*out) << "  (message procedures below add the queue drain and its delivery: " << drainBytes << ")\n";

    for (Root& root : roots) {
        if (root.drained) root.entryBytes += drainBytes;
        const auto d = depthOf(root.name);
        if (!d) continue;
        uint32_t bytes = d->bytes + root.entryBytes;
        std::string path = (root.drained && drainBytes != 0 ? "queue drain > " : "") + joined(graph, d->path, " > ");
        (*out) << "  " << root.name << ": " << bytes << "  (" << root.role << ")\n"
                  << "      deepest: " << path << "\n";
        if (!d->indirect.empty())
            (*out) << "      calls through pointers from: "
                      << joined(graph, {d->indirect.begin(), d->indirect.end()}, ", ") << "\n";
        if (!d->unknown.empty())
            (*out) << "      library code not counted: " << joined(graph, {d->unknown.begin(), d->unknown.end()}, ", ")
                      << "\n";
        if (d->recursive) (*out) << "      recursion cut\n";
        if (root.callback) {
            // The pointer call leaves the root's own frame on the stack.
            const auto title = graph.find(root.name);
            const auto callback = depthOf(root.callback);
            if (!callback) continue;
            bytes = graph.functions().at(*title).bytes.value_or(0) + root.entryBytes + callback->bytes;
            path = (root.drained && drainBytes != 0 ? "queue drain > " : "") + root.name + std::string(" > ") +
                   joined(graph, callback->path, " > ");
            (*out) << "      with " << root.callback << ": " << bytes << "\n";
        }
        Worst& worst = root.mode == Mode::Thread ? thread : handler;
        if (bytes > worst.bytes) worst = {bytes, path};
    }
    (*out) << "Thread mode and the deepest interrupt on top: " << thread.bytes + handler.bytes << " bytes\n"
              << "  thread mode: " << thread.bytes << "  (" << thread.path << ")\n"
              << "  interrupt:   " << handler.bytes << "  (" << handler.path << ")\n";
    return summary;
}

}  // namespace stack
