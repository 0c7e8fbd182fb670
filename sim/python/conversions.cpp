/*
 * Turns the emulator's values into the Python objects that scripts receive: dicts, lists of
 * records, and exceptions with attributes. raiseFatal and raiseDivergence call the exception class
 * held in a global pointer, set the details on the new instance, make it Python's current error
 * and leave by a C++ exception. Those pointers are null until the module's init has created the
 * classes, so it must run first.
 */
#include "python/conversions.h"

#include <sstream>

namespace panelsim {

PyObject* g_fatalError = nullptr;  // panelsim.FatalError, owned by the module
PyObject* g_divergenceError = nullptr;

const char* kindName(sim::Fatal::Kind kind)
{
    using K = sim::Fatal::Kind;
    switch (kind) {
    case K::StuckInHandler: return "stuck_in_handler";
    case K::StuckInLoop: return "stuck_in_loop";
    case K::UnmappedAccess: return "unmapped_access";
    case K::ProtectedAccess: return "protected_access";
    case K::NullCall: return "null_call";
    case K::BadVector: return "bad_vector";
    case K::BadExceptionReturn: return "bad_exception_return";
    case K::Peripheral: return "peripheral";
    }
    // With no default above, the compiler can warn about an enumerator without a case; a value
    // outside the enum ends here.
    return "unknown";
}

py::dict registersOf(const sim::Registers& r)
{
    py::dict d;
    for (int i = 0; i < 13; ++i) d[("r" + std::to_string(i)).c_str()] = r.r[i];
    d["sp"] = r.sp;
    d["lr"] = r.lr;
    d["pc"] = r.pc;
    d["xpsr"] = r.xpsr;
    return d;
}

void raiseFatal(const sim::FatalState& s)
{
    py::object error = py::reinterpret_borrow<py::object>(g_fatalError)(s.report);
    error.attr("kind") = kindName(s.kind);
    error.attr("pc") = s.pc;
    error.attr("address") = s.address;
    error.attr("function") = s.function;
    error.attr("registers") = registersOf(s.registers);
    error.attr("report") = s.report;
    // error_already_set takes over the current Python error when it is constructed, so the error
    // must be set before the throw.
    PyErr_SetObject(g_fatalError, error.ptr());
    throw py::error_already_set();
}

void raiseDivergence(const std::string& path, const std::string& reason)
{
    py::object error = py::reinterpret_borrow<py::object>(g_divergenceError)(
        "the replay of " + path + " left its record: " + reason);
    error.attr("record") = path;
    error.attr("reason") = reason;
    PyErr_SetObject(g_divergenceError, error.ptr());
    throw py::error_already_set();
}

py::list framesOf(const std::vector<sim::SerialFrame>& kept)
{
    py::list frames;
    py::object frame = record("Frame");
    for (const sim::SerialFrame& f : kept) {
        using D = sim::SerialFrame::Direction;
        const char* dir = f.direction == D::Sent ? "sent" : f.direction == D::Received ? "received" : "error";
        frames.append(frame(seconds(f.timeNs), "COM" + std::to_string(f.port), dir,
                            py::bytes(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size()), f.note));
    }
    return frames;
}

}  // namespace panelsim
