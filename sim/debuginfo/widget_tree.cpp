/*
 * Decodes a simulated panel's memory into Value trees: the widget hierarchy, the message queue and
 * the timers found among the widgets. Inspector does the decoding from debug information and a
 * memory reader passed to each call, while PanelInspection binds it to one machine and keeps the
 * state that lasts between calls. A widget's record leads to its message procedure, whose name
 * selects the fuller record type and the flag names. The queue report walks the widget tree too,
 * as timers are widgets. PanelInspection holds back a failure to load the image and throws it from
 * the first accessor that needs the debug information.
 */
#include "widget_tree.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "machine.h"

namespace debuginfo {

namespace {

const std::string kProcSuffix = "MsgProc";

std::string upper(std::string s)
{
    // toupper is undefined for negative values, so the character passes through unsigned char
    // first.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool endsWith(const std::string& s, const std::string& tail)
{
    // The length test must come first: without it the subtraction would wrap for a string shorter
    // than the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// An absent field counts as 0, which callers treat as a null link or no flags; wider numbers keep
// their low 32 bits.
uint32_t word(const Value* v) { return v == nullptr ? 0 : static_cast<uint32_t>(v->number()); }

uint32_t readWord(const DebugInfo& info, const Variable& v, const ReadMemory& memory)
{
    const Value value = info.read(*v.type, v.address, memory);
    return word(&value);
}

// An address with no symbol shows as null rather than as an empty string.
Value nameOrNull(const std::string& name) { return name.empty() ? Value::none() : Value::ofText(name); }

}  // namespace

std::vector<std::string> Inspector::flags(const std::string& prefix, uint64_t value) const
{
    // The flags are the largest enumeration whose names all carry the
    // prefix (a count of entries beside them, MQ_ENTRIES, is no flag).
    std::vector<std::string> out;
    uint64_t named = 0;
    for (const Enumerator& e : info_.enumerators(prefix)) {
        const auto bit = static_cast<uint64_t>(e.value);
        // Only single-bit values can be tested one by one, so zero and combined masks are passed
        // over. Their bits still get names if single-bit enumerators cover them.
        if (bit == 0 || (bit & (bit - 1)) != 0 || endsWith(e.name, "_ENTRIES")) continue;
        if ((value & bit) != 0) out.push_back(e.name);
        named |= bit;
    }
    // Bits without a name are kept as one hexadecimal entry, so nothing set is lost: with 0x1 and
    // 0x2 named, a value of 0x13 gives both names and "0x10".
    if ((value & ~named) != 0) {
        char rest[24];
        std::snprintf(rest, sizeof rest, "0x%llX", static_cast<unsigned long long>(value & ~named));
        out.push_back(rest);
    }
    return out;
}

// Reads byte by byte, as the length is unknown. A terminator, an unreadable byte or kMaxText ends
// the text, and what was read up to there is returned without an error.
std::string Inspector::text(uint32_t address, const ReadMemory& memory) const
{
    std::string out;
    for (size_t i = 0; i < kMaxText; ++i) {
        char c = 0;
        if (!memory(address + static_cast<uint32_t>(i), &c, 1) || c == 0) break;
        out += c;
    }
    // As the reader shows char arrays: each byte a Latin-1 character.
    std::string utf8;
    for (const char ch : out) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            utf8 += ch;
        } else {
            // Codes from 0x80 up take two UTF-8 bytes: 0xE9 becomes 0xC3 0xA9.
            utf8 += static_cast<char>(0xC0 | (b >> 6));
            utf8 += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return utf8;
}

// Builds the node for one widget and, by recursion, for everything below it. The count runs over
// the whole walk, while path holds only the ancestors of the widget being read.
Value Inspector::widget(uint32_t address, const ReadMemory& memory, size_t& count, std::vector<uint32_t>& path) const
{
    const Variable root = info_.require("g_sRoot");
    const Type& base = *root.type;
    const Value record = info_.read(base, address, memory);
    const Value* proc = record.field("MsgProc");
    // Only a pointer to the exact start of a symbol names the procedure; an offset into one leaves
    // the name empty and the kind "unknown".
    const std::string procName = proc != nullptr && proc->kind == Value::Kind::Pointer && proc->integer == 0 ? proc->text : "";
    std::string kind = procName;
    if (endsWith(kind, kProcSuffix)) kind.resize(kind.size() - kProcSuffix.size());

    std::vector<std::pair<std::string, Value>> node;
    node.emplace_back("name", nameOrNull(info_.symbolize(address)));
    node.emplace_back("address", Value::ofUnsigned(address));
    node.emplace_back("kind", Value::ofText(kind.empty() ? "unknown" : kind));
    node.emplace_back("proc", nameOrNull(procName));
    std::vector<Value> rect;
    if (const Value* position = record.field("Position"))
        for (const auto& [name, v] : position->fields) rect.push_back(Value::ofInt(v.number()));
    node.emplace_back("rect", Value::array(std::move(rect)));

    // The kind's own record: KindWidget, beginning with the base record.
    const Type* own = kind.empty() ? nullptr : info_.type(kind + "Widget");
    // The larger record is read only if its first member is the base record at offset 0, which
    // makes the widget's address valid for both layouts. Otherwise the node gets no "fields",
    // "text", "colours" or "style". For example, CanvasMsgProc gives the kind Canvas, the type
    // CanvasWidget and the flag prefix CANVAS_.
    if (own != nullptr && own->kind == Type::Kind::Struct && !own->fields.empty() &&
        own->fields.front().type->name == base.name && own->fields.front().offset == 0) {
        const Value full = info_.read(*own, address, memory);
        // The first field is the base record, already shown through the node's own entries, so it
        // is left out.
        std::vector<std::pair<std::string, Value>> fields(full.fields.begin() + 1, full.fields.end());
        std::vector<std::pair<std::string, Value>> colours;
        for (const auto& [name, v] : fields) {
            if (name == "Text" && v.kind == Value::Kind::Pointer) {
                node.emplace_back("text", v.bits == 0 ? Value::none()
                                                      : Value::ofText(text(static_cast<uint32_t>(v.bits), memory)));
            } else if (endsWith(name, "Colour") && v.kind == Value::Kind::Integer) {
                // Seven characters and the terminator fill this buffer exactly; the mask to 24
                // bits keeps the number at six digits.
                char hex[8];
                std::snprintf(hex, sizeof hex, "#%06X", static_cast<unsigned>(v.bits & 0xFFFFFF));
                colours.emplace_back(name, Value::ofText(hex));
            } else if ((name == "Style" || name == "Flags") && v.kind == Value::Kind::Integer) {
                std::vector<Value> names;
                for (std::string& f : flags(upper(kind) + "_", v.bits)) names.push_back(Value::ofText(std::move(f)));
                node.emplace_back("style", Value::array(std::move(names)));
            }
        }
        if (!colours.empty()) node.emplace_back("colours", Value::record(std::move(colours)));
        // The loop above holds references into these fields, so they can be moved out only once it
        // has ended.
        node.emplace_back("fields", Value::record(std::move(fields)));
    }

    std::vector<Value> children;
    path.push_back(address);
    uint32_t child = word(record.field("Child"));
    while (child != 0) {
        // This limit also ends a loop among siblings, which the path check misses because a
        // finished sibling is no longer on the path.
        if (++count > kMaxWidgets) throw Error("more than " + std::to_string(kMaxWidgets) + " widgets under g_sRoot");
        if (std::find(path.begin(), path.end(), child) != path.end())
            throw Error("the widget tree runs in a circle at " + info_.symbolize(child));
        Value c = widget(child, memory, count, path);
        const Value* next = c.field("next");
        // The link points into the child's node, so it is read before that node is moved into the
        // list.
        child = word(next);
        children.push_back(std::move(c));
    }
    path.pop_back();
    node.emplace_back("children", Value::array(std::move(children)));
    // The sibling link, for the walk above; taken out again by it.
    node.emplace_back("next", Value::ofUnsigned(word(record.field("Next"))));
    return Value::record(std::move(node));
}

namespace {

// Goes down through "children" only, so a field called "next" inside a widget's "fields" record
// stays.
void dropLinks(Value& node)
{
    auto& f = node.fields;
    f.erase(std::remove_if(f.begin(), f.end(), [](const auto& p) { return p.first == "next"; }), f.end());
    for (auto& [name, v] : f)
        if (name == "children")
            for (Value& c : v.elements) dropLinks(c);
}

}  // namespace

Value Inspector::widgets(const ReadMemory& memory) const
{
    const Variable root = info_.require("g_sRoot");
    // The root is counted here, since the walk counts a widget only when it follows a link to it.
    size_t count = 1;
    std::vector<uint32_t> path;
    Value tree = widget(root.address, memory, count, path);
    dropLinks(tree);
    return tree;
}

uint32_t Inspector::fill(const ReadMemory& memory) const
{
    const Variable ring = info_.require("g_pMQ");
    if (ring.type->kind != Type::Kind::Array) throw Error("g_pMQ is no array");
    const uint32_t size = ring.type->count;
    const uint32_t read = readWord(info_, info_.require("g_ulMQRead"), memory);
    const uint32_t write = readWord(info_, info_.require("g_ulMQWrite"), memory);
    // Both indices are reduced first, and adding size keeps the difference from going below zero:
    // with size 64, read 60 and write 3 the result is 7. Equal indices mean an empty ring.
    return (write % size + size - read % size) % size;
}

// Collects timers in tree order, parents before children. Nodes must come from the widget walk,
// which gives each one a "name"; that entry is used without a check.
void Inspector::timers(const Value& node, std::vector<Value>& out, uint32_t ticks, uint64_t tickPeriodNs) const
{
    const Value* kind = node.field("kind");
    const Value* fields = node.field("fields");
    if (kind != nullptr && kind->text == "Timer" && fields != nullptr) {
        const Value* interval = fields->field("Interval");
        const Value* callback = fields->field("OnExecute");
        const Value* style = node.field("style");
        std::vector<std::pair<std::string, Value>> t;
        t.emplace_back("name", *node.field("name"));
        t.emplace_back("period_ms", interval ? *interval : Value::none());
        t.emplace_back("enabled", Value::ofBool(style != nullptr && std::any_of(style->elements.begin(), style->elements.end(),
                                                                               [](const Value& s) { return endsWith(s.text, "_ENABLED"); })));
        t.emplace_back("callback", callback ? *callback : Value::none());
        // The frame manager sends the timer its message on the tick whose
        // count ends a period (count % period == period - 1).
        const uint64_t periodTicks = interval && tickPeriodNs != 0 ? uint64_t(word(interval)) * 1'000'000 / tickPeriodNs : 0;
        // The division rounds down, so an interval shorter than one tick gives 0 and, like a
        // missing interval or tick period, no forecast. An interval of 50 ms with ticks of
        // 10,000,000 ns gives 5.
        if (periodTicks != 0) {
            // Ticks left until the count reaches the last one of a period: with a period of 10 and
            // a count of 3 this gives 6, as 9 ends the period. At a count of 9 it gives 0, turned
            // below into a full period of 10.
            uint64_t in = (periodTicks - 1 + periodTicks - ticks % periodTicks) % periodTicks;
            if (in == 0) in = periodTicks;
            t.emplace_back("next_fire_ticks", Value::ofUnsigned(in));
        } else {
            t.emplace_back("next_fire_ticks", Value::none());
        }
        out.push_back(Value::record(std::move(t)));
    }
    if (const Value* children = node.field("children"))
        for (const Value& c : children->elements) timers(c, out, ticks, tickPeriodNs);
}

Value Inspector::queue(const ReadMemory& memory, std::optional<uint32_t> highWater, uint64_t tickPeriodNs) const
{
    const Variable ring = info_.require("g_pMQ");
    if (ring.type->kind != Type::Kind::Array || ring.type->count == 0) throw Error("g_pMQ is no array");
    const uint32_t size = ring.type->count;
    const Variable readVar = info_.require("g_ulMQRead");
    const Variable writeVar = info_.require("g_ulMQWrite");
    const uint32_t read = readWord(info_, readVar, memory);
    const uint32_t write = readWord(info_, writeVar, memory);
    const uint32_t fill = (write % size + size - read % size) % size;
    const Value entries = info_.read(*ring.type, ring.address, memory);

    std::vector<Enumerator> messages = info_.enumerators("MSG_");
    std::vector<Value> waiting;
    // Starts at the oldest unread entry and wraps at the end of the ring, so entries come out in
    // the order they will be taken.
    for (uint32_t i = 0, slot = read % size; i < fill; ++i, slot = (slot + 1) % size) {
        const Value& e = entries.elements[slot];
        std::vector<std::pair<std::string, Value>> out;
        out.emplace_back("slot", Value::ofUnsigned(slot));
        const int64_t code = e.field("Message") ? e.field("Message")->number() : 0;
        // If several names share a code, the first one declared wins; a code without a name is
        // shown as a number.
        const auto named = std::find_if(messages.begin(), messages.end(), [&](const Enumerator& m) { return m.value == code; });
        out.emplace_back("message", named != messages.end() ? Value::ofText(named->name) : Value::ofInt(code));
        const Value* target = e.field("Widget");
        out.emplace_back("target", target == nullptr || target->bits == 0
                                       ? Value::none()
                                       : Value::ofText(info_.symbolize(static_cast<uint32_t>(target->bits))));
        out.emplace_back("param1", e.field("Param1") ? *e.field("Param1") : Value::none());
        out.emplace_back("param2", e.field("Param2") ? *e.field("Param2") : Value::none());
        std::vector<Value> f;
        for (std::string& n : flags("MQ_", word(e.field("Flags")))) f.push_back(Value::ofText(std::move(n)));
        out.emplace_back("flags", Value::array(std::move(f)));
        waiting.push_back(Value::record(std::move(out)));
    }

    std::vector<std::pair<std::string, Value>> q;
    q.emplace_back("size", Value::ofUnsigned(size));
    q.emplace_back("read", Value::ofUnsigned(read));
    q.emplace_back("write", Value::ofUnsigned(write));
    q.emplace_back("fill", Value::ofUnsigned(fill));
    // One slot always stays free, because a completely filled ring would have equal indices and
    // look empty.
    q.emplace_back("capacity", Value::ofUnsigned(size - 1));
    q.emplace_back("full", Value::ofBool(fill == size - 1));
    // The mark is raised to the present fill, so the report never shows a peak below what is
    // waiting now.
    q.emplace_back("high_water", highWater ? Value::ofUnsigned(std::max(*highWater, fill)) : Value::none());
    if (const auto mutex = info_.variable("g_ucMQMutex"))
        q.emplace_back("mutex", info_.read(*mutex->type, mutex->address, memory));
    q.emplace_back("entries", Value::array(std::move(waiting)));

    std::vector<Value> found;
    uint32_t ticks = 0;
    if (const auto counter = info_.variable("g_TimerTicksCount")) ticks = readWord(info_, *counter, memory);
    // This reads the whole widget tree, so an error there fails the queue report as well. Without
    // a tick counter in the image, forecasts count from 0.
    timers(widgets(memory), found, ticks, tickPeriodNs);
    q.emplace_back("ticks", Value::ofUnsigned(ticks));
    q.emplace_back("timers", Value::array(std::move(found)));
    return Value::record(std::move(q));
}

// State shared between PanelInspection and its breakpoint handler, which holds its own reference
// and so can still run after the PanelInspection is gone. The machine is not owned and must
// outlive every use. The inspector refers to the debug information, so it is declared after it and
// destroyed before it.
struct PanelInspection::Shared {
    sim::Machine* machine;
    uint64_t tickPeriodNs;
    std::unique_ptr<DebugInfo> info;
    std::unique_ptr<Inspector> inspector;
    std::string error;
    uint32_t highWater = 0;

    ReadMemory memory() const
    {
        return [m = machine](uint32_t address, void* out, size_t length) { return m->tryRead(address, out, length); };
    }
    void sample()
    {
        // Runs inside the engine: an image whose queue cannot be read keeps its mark.
        try {
            if (inspector) highWater = std::max(highWater, inspector->fill(memory()));
        } catch (const Error&) {
        }
    }
};

PanelInspection::PanelInspection(sim::Machine& machine, const std::string& image, uint64_t tickPeriodNs)
    : shared_(std::make_shared<Shared>())
{
    Shared& s = *shared_;
    s.machine = &machine;
    s.tickPeriodNs = tickPeriodNs;
    try {
        s.info = std::make_unique<DebugInfo>(image);
        s.inspector = std::make_unique<Inspector>(*s.info);
        // The resolved address may carry the Thumb bit, which is cleared to give the instruction's
        // address. If the image lacks this function or the queue, no breakpoint is set and the
        // mark rises only when the queue is asked for.
        if (const auto put = s.info->resolve("RAM_WidgetMutexPut"); put && s.info->variable("g_pMQ"))
            machine.addBreakpoint(*put & ~1u, [shared = shared_] { shared->sample(); });
        // Messages already waiting at this point count towards the mark.
        s.sample();
    } catch (const Error& e) {
        // The constructor does not pass this error on; the message is kept for info() to throw.
        // The inspector goes first because it refers to the debug information.
        s.error = e.what();
        s.inspector.reset();
        s.info.reset();
    }
}

PanelInspection::~PanelInspection() = default;

const DebugInfo& PanelInspection::info() const
{
    if (!shared_->info) throw Error(shared_->error);
    return *shared_->info;
}

ReadMemory PanelInspection::memory() const { return shared_->memory(); }

Value PanelInspection::widgets() const
{
    // Called for its check alone: it throws the stored error before the null inspector could be
    // used.
    info();
    return shared_->inspector->widgets(memory());
}

Value PanelInspection::queue()
{
    info();
    // Samples first, so that the mark takes in the present fill and keeps it for later calls.
    shared_->sample();
    return shared_->inspector->queue(memory(), shared_->highWater, shared_->tickPeriodNs);
}

Value PanelInspection::variable(const std::string& name) const
{
    const Variable v = info().require(name);
    return shared_->info->read(*v.type, v.address, memory());
}

void PanelInspection::setVariable(const std::string& name, const Value& value)
{
    // The name is looked up before anything is written, so an unknown variable or an image that
    // failed to load throws with memory unchanged.
    const Variable v = info().require(name);
    shared_->info->write(*v.type, v.address, value, memory(),
                         [m = shared_->machine](uint32_t address, const void* data, size_t length) {
                             // As a debugger writes: code already translated runs as written.
                             return m->debugWrite(address, data, length);
                         });
}

}  // namespace debuginfo
