// The widget runtime of the running image as data, read from its memory
// through its debug information: the widget tree under g_sRoot, the
// message queue and the timer widgets. Nothing here knows a record's
// layout: fields are found by the names the image's types give them.
//
//   debuginfo::PanelInspection inspection(panel.machine(), panel.image().path(), sim::kTickPeriodNs);
//   toJson(inspection.widgets());   // {"name":"g_sRoot","kind":"WidgetDefault",...,"children":[...]}
//   toJson(inspection.queue());     // {"size":16,"read":3,"write":5,"fill":2,...}
//
// Widget: name (the record's symbol), address, kind (its message
// procedure's name without "MsgProc"), proc, rect [XMin, YMin, XMax, YMax],
// its kind's own fields by their types (a record type named kind +
// "Widget" that begins with the base record), and for fields that say so:
// text (the string a Text pointer points at), colours ("#RRGGBB" of each
// ...Colour field), style (the names of the KIND_ flags set in Style or
// Flags); then its children in order.
//
// Queue: size (entries of the ring), read and write positions, fill,
// capacity (one entry stays free), full, high_water (the most entries
// waiting at once since the mark was set), mutex, the waiting entries
// (slot, message by its MSG_ name, target, param1, param2, flags by their
// MQ_ names) and timers: each timer widget with its period and how many
// ticks until the tick that sends it its next MSG_TIMER.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "debug_info.h"

namespace sim {
class Machine;
}

namespace debuginfo {

class Inspector {
public:
    static constexpr size_t kMaxWidgets = 512;
    static constexpr size_t kMaxText = 256;

    explicit Inspector(const DebugInfo& info) : info_(info) {}

    // Throws Error when the image lacks the variables or types.
    Value widgets(const ReadMemory& memory) const;
    // `highWater`: the mark, or nothing when none is kept.
    Value queue(const ReadMemory& memory, std::optional<uint32_t> highWater, uint64_t tickPeriodNs) const;
    // Entries waiting in the queue now.
    uint32_t fill(const ReadMemory& memory) const;

private:
    Value widget(uint32_t address, const ReadMemory& memory, size_t& count, std::vector<uint32_t>& path) const;
    void timers(const Value& node, std::vector<Value>& out, uint32_t ticks, uint64_t tickPeriodNs) const;
    std::vector<std::string> flags(const std::string& prefix, uint64_t value) const;
    std::string text(uint32_t address, const ReadMemory& memory) const;

    const DebugInfo& info_;
};

// The inspection of one panel: its image's debug information, an
// Inspector over its memory and the queue's high-water mark, kept from
// construction on by a breakpoint where every add to the queue ends (the
// image's RAM_WidgetMutexPut, called as an add lets the queue go); a
// debugger's breakpoint on that function takes its place. Made and used on
// the panel's thread while the machine lives; the breakpoint keeps what it
// needs of its own, so the inspection may go before the machine or after.
// Never throws on construction: for an image without debug information
// every call throws Error saying so.
class PanelInspection {
public:
    PanelInspection(sim::Machine& machine, const std::string& image, uint64_t tickPeriodNs);
    ~PanelInspection();
    PanelInspection(const PanelInspection&) = delete;
    PanelInspection& operator=(const PanelInspection&) = delete;

    // Throws Error when the image's debug information could not be read.
    const DebugInfo& info() const;
    Value widgets() const;
    Value queue();
    Value variable(const std::string& name) const;
    void setVariable(const std::string& name, const Value& value);
    ReadMemory memory() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace debuginfo
