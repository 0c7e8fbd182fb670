#include "report.h"

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>

namespace stack {

namespace {

enum class Mode { Thread, Handler };

// How an entry point is entered, for its line of the report.
struct Entry {
    uint32_t bytes;  // stacked by the core or the caller before the function runs
    const char* role;
    Mode mode;
    bool drained;  // entered by the queue drain's delivery, whose frames lie below
};

// The system's own entry points: the reset entry's call, the vectors, the
// handlers that the drain delivers to, and the drain.
struct Fixed {
    const char* name;
    Entry entry;
    bool required;  // otherwise reported where the image has it, required where it has callbacks that it runs
};
const Fixed kFixed[] = {
    {"main", {8, "called by ResetISR, which pushes 8 bytes", Mode::Thread, false}, true},
    {"SysTickIntHandler", {32, "SysTick exception", Mode::Handler, false}, true},
    {"I2CIntHandler", {32, "external interrupt 8", Mode::Handler, false}, true},
    {"TouchScreenIntHandler", {32, "external interrupt 17", Mode::Handler, false}, true},
    {"default_timer_proc", {0, "scan handler, from the queue drain", Mode::Thread, true}, true},
    {"CanvasMsgProc", {0, "canvas messages, from the queue drain", Mode::Thread, true}, true},
    {"TimerMsgProc", {0, "timer messages, from the queue drain", Mode::Thread, true}, false},
    {"RAM_WidgetMessageQueueProcess", {0, "the image's own drain", Mode::Thread, false}, true},
};

bool endsWith(const std::string& s, const std::string& end)
{
    return s.size() > end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The callbacks that the frames hand to the system, by the names the frame
// code is generated with (the touch callback, which has no such name, by its
// form). Their lines follow those of the entry point `after`.
struct CallbackKind {
    const char* after;
    bool calledByIt;  // `after` calls them through a pointer; otherwise the drain delivers them
    Entry entry;
    bool (*is)(const std::string& name, const std::string& signature);
};
const CallbackKind kCallbackKinds[] = {
    {"TouchScreenIntHandler", true, {32, "touch callback, from TouchScreenIntHandler", Mode::Handler, false},
     [](const std::string&, const std::string& signature) {
         return signature.rfind("void ", 0) == 0 && endsWith(signature, "(uint32_t, int32_t, int32_t)");
     }},
    {"CanvasMsgProc", true, {0, "paint callback, from the queue drain", Mode::Thread, true},
     [](const std::string& name, const std::string&) { return name.rfind("On", 0) == 0 && endsWith(name, "Paint"); }},
    {"CanvasMsgProc", false, {0, "message procedure of a frame's widget, from the queue drain", Mode::Thread, true},
     [](const std::string& name, const std::string&) { return endsWith(name, "MsgProc"); }},
    {"TimerMsgProc", true, {0, "timer callback, from the queue drain", Mode::Thread, true},
     [](const std::string& name, const std::string&) { return endsWith(name, "OnExecute"); }},
};

struct Callback {
    std::string title;
    const CallbackKind* kind;
};

// The callbacks defined in the frame modules (_frame<n>), in the order of
// their kinds and names.
std::vector<Callback> frameCallbacks(const Graph& graph)
{
    static const std::regex frameModule(R"(_frame[0-9]+\.[^.]+\.ci)");
    std::vector<Callback> out;
    for (const auto& [title, f] : graph.functions()) {
        if (!f.bytes || f.discarded) continue;
        if (!std::regex_match(std::filesystem::path(f.origin).filename().string(), frameModule)) continue;
        std::string name = plainName(graph, title);
        if (const size_t scope = name.rfind("::"); scope != std::string::npos) name = name.substr(scope + 2);
        for (const CallbackKind& kind : kCallbackKinds) {
            if (kind.is(name, f.signature)) {
                out.push_back({title, &kind});
                break;
            }
        }
    }
    std::stable_sort(out.begin(), out.end(), [&](const Callback& a, const Callback& b) {
        if (a.kind != b.kind) return a.kind < b.kind;
        return plainName(graph, a.title) < plainName(graph, b.title);
    });
    return out;
}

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
    // The objects hold functions that --gc-sections dropped: a .text.NAME
    // section under "Discarded input sections", with its object on the same
    // line or, after a long name, on the next.
    std::ifstream map(dir / (image + ".map"));
    std::string line;
    while (std::getline(map, line) && line != "Discarded input sections") {
    }
    static const std::regex section(R"( \.text\.(\S+)(.*))");
    static const std::regex object(R"((\S+)\.(obj|o)\s*$)");
    while (std::getline(map, line) && line.rfind("Memory Configuration", 0) != 0) {
        std::smatch m;
        if (!std::regex_match(line, m, section)) continue;
        const std::string symbol = m[1];
        std::string rest = m[2];
        if (rest.find_first_not_of(" \t") == std::string::npos && !std::getline(map, rest)) break;
        if (std::smatch o; std::regex_search(rest, o, object))
            graph.discard((dir / (o[1].str() + ".ci")).string(), symbol);
    }
    return graph;
}

Summary summarize(const Graph& graph, const std::vector<std::string>& extraRoots, std::ostream* out)
{
    std::ostream discard(nullptr);
    if (out == nullptr) out = &discard;
    const std::vector<Callback> callbacks = frameCallbacks(graph);

    Summary summary;
    const auto missing = [&](const std::string& name, const std::string& runs) {
        for (const Missing& m : summary.missing)
            if (m.name == name) return;
        summary.missing.push_back({name, runs});
    };
    (*out) << "Worst stack depth in bytes (frame sizes from the compiler; 32 = exception frame)\n";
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
    const auto below = [&](const Entry& entry) { return entry.bytes + (entry.drained ? drainBytes : 0); };
    const auto prefix = [&](const Entry& entry) {
        return std::string(entry.drained && drainBytes != 0 ? "queue drain > " : "");
    };

    const auto keep = [&](const Entry& entry, uint32_t bytes, const std::string& path) {
        Worst& worst = entry.mode == Mode::Thread ? summary.thread : summary.handler;
        if (bytes > worst.bytes) worst = {bytes, path};
    };
    // The entry point's own lines; its figure and deepest path.
    const auto lines = [&](const std::string& title, const Entry& entry) -> Worst {
        const Depth d = graph.worst(title);
        const Worst w = {d.bytes + below(entry), prefix(entry) + joined(graph, d.path, " > ")};
        (*out) << "  " << plainName(graph, title) << ": " << w.bytes << "  (" << entry.role << ")\n"
               << "      deepest: " << w.path << "\n";
        if (!d.indirect.empty())
            (*out) << "      calls through pointers from: "
                   << joined(graph, {d.indirect.begin(), d.indirect.end()}, ", ") << "\n";
        if (!d.unknown.empty())
            (*out) << "      library code not counted: " << joined(graph, {d.unknown.begin(), d.unknown.end()}, ", ")
                   << "\n";
        if (d.recursive) (*out) << "      recursion cut\n";
        return w;
    };

    for (const Fixed& fixed : kFixed) {
        const auto title = graph.find(fixed.name);
        if (title) {
            Worst w = lines(*title, fixed.entry);
            for (const CallbackKind& kind : kCallbackKinds) {
                if (kind.after != std::string(fixed.name) || !kind.calledByIt) continue;
                // The deepest callback of the kind, on top of the chain down
                // to the pointer call in the entry point's module.
                const Callback* deepest = nullptr;
                uint32_t deepestBytes = 0;
                for (const Callback& c : callbacks) {
                    if (c.kind != &kind) continue;
                    const uint32_t bytes = graph.worst(c.title).bytes;
                    if (deepest == nullptr || bytes > deepestBytes) {
                        deepest = &c;
                        deepestBytes = bytes;
                    }
                }
                if (deepest == nullptr) continue;
                const Depth callback = graph.worst(deepest->title);
                const Depth call = graph.worstToPointerCall(*title).value_or(
                    Depth{graph.functions().at(*title).bytes.value_or(0), {*title}, {}, {}, false});
                const uint32_t bytes = below(fixed.entry) + call.bytes + callback.bytes;
                (*out) << "      with " << plainName(graph, deepest->title) << ": " << bytes << "\n";
                if (bytes > w.bytes)
                    w = {bytes, prefix(fixed.entry) + joined(graph, call.path, " > ") + " > " +
                                    joined(graph, callback.path, " > ")};
            }
            keep(fixed.entry, w.bytes, w.path);
        }
        for (const Callback& c : callbacks) {
            if (c.kind->after != std::string(fixed.name)) continue;
            if (!title && c.kind->calledByIt) missing(fixed.name, plainName(graph, c.title));
            const Worst w = lines(c.title, c.kind->entry);
            keep(c.kind->entry, w.bytes, w.path);
        }
        if (!title && fixed.required) missing(fixed.name, "");
    }
    const Entry requested = {0, "requested", Mode::Thread, false};
    for (const std::string& name : extraRoots) {
        const auto title = graph.find(name);
        if (!title) {
            missing(name, "");
            continue;
        }
        const Worst w = lines(*title, requested);
        keep(requested, w.bytes, w.path);
    }
    (*out) << "Thread mode and the deepest interrupt on top: " << summary.total() << " bytes\n"
           << "  thread mode: " << summary.thread.bytes << "  (" << summary.thread.path << ")\n"
           << "  interrupt:   " << summary.handler.bytes << "  (" << summary.handler.path << ")\n";
    return summary;
}

}  // namespace stack
