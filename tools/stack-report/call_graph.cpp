/*
 * Builds a call graph with stack frame sizes from VCG text and finds the deepest chains of calls
 * in it. read() merges each input into one table keyed by title, which the other methods then
 * search. discard() marks a function so that find() passes over it, and the two searches for the
 * worst depth walk the callees recursively, adding up frames and keeping the functions on the
 * current path in a set so that cycles end.
 */
#include "call_graph.h"

#include <algorithm>
#include <regex>

namespace stack {

namespace {

// The value of `key: "..."` in a VCG line, with \" and \n escapes.
std::optional<std::string> field(const std::string& line, const std::string& key)
{
    const std::string start = key + ": \"";
    const size_t at = line.find(start);
    if (at == std::string::npos) return std::nullopt;
    std::string value;
    for (size_t i = at + start.size(); i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            // An escaped quote is taken here and so does not end the value; \n becomes a real
            // newline, which read() relies on to split the label.
            value += line[i + 1] == 'n' ? '\n' : line[i + 1];
            ++i;
        } else if (line[i] == '"') {
            return value;
        } else {
            value += line[i];
        }
    }
    // The closing quote is missing, so the value counts as absent.
    return std::nullopt;
}

constexpr const char* kIndirect = "__indirect_call";

}  // namespace

bool Graph::read(std::istream& in, const std::string& origin)
{
    static const std::regex frame(R"((\d+) bytes \((static|dynamic|dynamic,bounded)\))");
    std::string line;
    if (!std::getline(in, line) || line.rfind("graph:", 0) != 0) return false;
    while (std::getline(in, line)) {
        if (line.rfind("node:", 0) == 0) {
            const auto title = field(line, "title");
            const auto label = field(line, "label");
            if (!title || *title == kIndirect) continue;
            // An edge may have made this entry already, or another input with the same title;
            // either way it is filled in further.
            Function& f = functions_[*title];
            f.title = *title;
            if (label) {
                f.signature = label->substr(0, label->find('\n'));
                std::smatch m;
                if (std::regex_search(*label, m, frame)) {
                    // A second frame size for a title is recorded with both origins before the
                    // later one replaces the earlier.
                    if (f.bytes) duplicates_.push_back({*title, f.origin, origin});
                    f.bytes = static_cast<uint32_t>(std::stoul(m[1]));
                    f.origin = origin;
                }
            }
        } else if (line.rfind("edge:", 0) == 0) {
            const auto from = field(line, "sourcename");
            const auto to = field(line, "targetname");
            if (!from || !to) continue;
            Function& f = functions_[*from];
            f.title = *from;
            // A call through a pointer has no known target, so it becomes a flag and not a callee.
            if (*to == kIndirect) {
                f.callsIndirectly = true;
            } else if (std::find(f.callees.begin(), f.callees.end(), *to) == f.callees.end()) {
                f.callees.push_back(*to);
            }
        }
    }
    return true;
}

std::optional<std::string> Graph::find(const std::string& name) const
{
    for (const auto& [title, f] : functions_) {
        if (f.discarded) continue;
        if (title == name && f.bytes) return title;
        const size_t paren = f.signature.find('(');
        // "void app::tick(int)" is cut to "void app::tick" and then to "app::tick", so a name has
        // to be given with its scope.
        const std::string head = f.signature.substr(0, paren);
        const size_t space = head.find_last_of(" *&");
        const std::string plain = space == std::string::npos ? head : head.substr(space + 1);
        if (plain == name && f.bytes) return title;
    }
    return std::nullopt;
}

Depth Graph::worst(const std::string& title) const
{
    std::set<std::string> active;
    std::map<std::string, Depth> memo;
    return worst(title, active, memo);
}

Depth Graph::worst(const std::string& title, std::set<std::string>& active, std::map<std::string, Depth>& memo) const
{
    if (const auto hit = memo.find(title); hit != memo.end()) return hit->second;
    Depth depth;
    depth.path.push_back(title);
    const auto it = functions_.find(title);
    // A function without a frame size adds 0 bytes and is named in `unknown`, so the total is then
    // a lower bound.
    if (it == functions_.end() || !it->second.bytes) {
        depth.unknown.insert(title);
        return depth;
    }
    const Function& f = it->second;
    active.insert(title);
    Depth deepest;
    bool any = false;
    for (const std::string& callee : f.callees) {
        // The callee is already on the path from the root: following it would never end, so the
        // cycle is flagged and its frames count once.
        if (active.count(callee) != 0) {
            depth.recursive = true;
            continue;
        }
        const Depth d = worst(callee, active, memo);
        if (!any || d.bytes > deepest.bytes) deepest = d;
        any = true;
    }
    active.erase(title);

    // Only one callee is on the stack at a time, so the largest is added, not the sum: a frame of
    // 32 calling 16 and 48 gives 80.
    depth.bytes = *f.bytes + (any ? deepest.bytes : 0);
    if (any) {
        depth.path.insert(depth.path.end(), deepest.path.begin(), deepest.path.end());
        depth.indirect = deepest.indirect;
        depth.unknown = deepest.unknown;
        depth.recursive = depth.recursive || deepest.recursive;
    }
    if (f.callsIndirectly) depth.indirect.insert(title);
    // A recursive result left out calls to functions then on the path and could differ when
    // reached from another caller, so it is not reused.
    if (!depth.recursive) memo[title] = depth;
    return depth;
}

std::optional<Depth> Graph::worstToPointerCall(const std::string& title) const
{
    const auto it = functions_.find(title);
    if (it == functions_.end()) return std::nullopt;
    std::set<std::string> active;
    return worstToPointerCall(title, it->second.origin, active);
}

std::optional<Depth> Graph::worstToPointerCall(const std::string& title, const std::string& origin,
                                               std::set<std::string>& active) const
{
    const auto it = functions_.find(title);
    // The walk stays within the origin of the function it started from; a callee from elsewhere
    // ends that branch.
    if (it == functions_.end() || !it->second.bytes || it->second.origin != origin) return std::nullopt;
    const Function& f = it->second;
    active.insert(title);
    std::optional<Depth> deepest;
    for (const std::string& callee : f.callees) {
        if (active.count(callee) != 0) continue;
        const std::optional<Depth> d = worstToPointerCall(callee, origin, active);
        if (d && (!deepest || d->bytes > deepest->bytes)) deepest = d;
    }
    active.erase(title);
    // Only chains that end in a pointer call count. If a frame of 32 calls one of 16 that calls
    // through a pointer and one of 64 that does not, the result is 48.
    if (!deepest && !f.callsIndirectly) return std::nullopt;
    Depth depth;
    depth.path.push_back(title);
    depth.bytes = *f.bytes;
    if (deepest) {
        depth.bytes += deepest->bytes;
        depth.path.insert(depth.path.end(), deepest->path.begin(), deepest->path.end());
    }
    return depth;
}

bool Graph::discard(const std::string& origin, const std::string& symbol)
{
    // A local function's title is its file and its assembler name.
    for (auto& [title, f] : functions_) {
        // Wraps around when the symbol is longer than the title, so the size test below must come
        // before `at` is used. For "main.c:tick" and "tick" it is 7, and the ':' before it rules
        // out a mere ending such as "sometick".
        const size_t at = title.size() - symbol.size();
        const bool named = title == symbol || (title.size() > symbol.size() && title[at - 1] == ':' &&
                                               title.compare(at, symbol.size(), symbol) == 0);
        // The origin must match too, and it is that of the last frame read() took for this title.
        if (named && f.bytes && f.origin == origin) {
            f.discarded = true;
            return true;
        }
    }
    return false;
}

}  // namespace stack
