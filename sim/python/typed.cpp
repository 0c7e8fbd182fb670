/*
 * Converts image values to Python objects and back, both by recursion over lists and dicts. The
 * two directions are not exact mirrors: a named enum or a pointer becomes a str, and a str comes
 * back as Text, so whoever takes the result of fromPython() must give it the type of its target.
 * Errors name the exact element by a path that grows with the recursion.
 */
#include "python/typed.h"

#include <cstdio>

#include "python/arguments.h"

namespace panelsim {

namespace {

constexpr int kMaxDepth = 64;

debuginfo::Value from(py::handle v, const std::string& what, int depth)
{
    // The top value has depth 0, so 64 levels below it pass and the next raises. This also ends
    // the recursion for a list that contains itself.
    if (depth > kMaxDepth) raise(PyExc_ValueError, what + " nests deeper than any image type");
    if (v.is_none()) return debuginfo::Value::none();
    // Must come before the integer test, since Python's bool is a subclass of int and True would
    // otherwise become 1.
    if (PyBool_Check(v.ptr())) return debuginfo::Value::ofBool(v.ptr() == Py_True);
    if (PyLong_Check(v.ptr())) {
        int overflow = 0;
        const long long s = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (overflow == 0) return debuginfo::Value::ofInt(s);
        // Values from 2^63 to 2^64 - 1 overflow the signed type but fit the unsigned one. 2^64
        // fails here too, and anything below -2^63 skips this step; both end in the ValueError.
        if (overflow > 0) {
            const unsigned long long u = PyLong_AsUnsignedLongLong(v.ptr());
            if (!PyErr_Occurred()) return debuginfo::Value::ofUnsigned(u);
            // The failed conversion left a Python OverflowError pending; it is cleared before
            // str() is called and the ValueError raised.
            PyErr_Clear();
        }
        raise(PyExc_ValueError, what + ": " + py::str(v).cast<std::string>() + " fits no integer of 64 bits");
    }
    if (PyFloat_Check(v.ptr())) return debuginfo::Value::ofReal(v.cast<double>());
    if (py::isinstance<py::str>(v)) return debuginfo::Value::ofText(v.cast<std::string>());
    if (py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v)) {
        std::vector<debuginfo::Value> elements;
        size_t i = 0;
        // The path grows with each level: element 2 of field "b" in "value" is reported as
        // "value.b[2]".
        for (py::handle e : v) elements.push_back(from(e, what + "[" + std::to_string(i++) + "]", depth + 1));
        return debuginfo::Value::array(std::move(elements));
    }
    if (py::isinstance<py::dict>(v)) {
        std::vector<std::pair<std::string, debuginfo::Value>> fields;
        for (auto [key, value] : v.cast<py::dict>()) {
            if (!py::isinstance<py::str>(key)) raise(PyExc_TypeError, what + ": field names are str, not " + typeName(key));
            const std::string name = key.cast<std::string>();
            fields.emplace_back(name, from(value, what + "." + name, depth + 1));
        }
        return debuginfo::Value::record(std::move(fields));
    }
    raise(PyExc_TypeError, what + " must be an int, float, str, list, dict or None, not " + typeName(v));
}

}  // namespace

py::object toPython(const debuginfo::Value& v)
{
    using Kind = debuginfo::Value::Kind;
    switch (v.kind) {
    case Kind::None: return py::none();
    case Kind::Integer:
        // Tested before the sign, so that a boolean of any non-zero bits becomes True.
        if (v.boolean) return py::bool_(v.bits != 0);
        return v.isSigned ? py::object(py::int_(v.integer)) : py::object(py::int_(v.bits));
    case Kind::Float: return py::float_(v.real);
    // An enum value without a name falls back to its number.
    case Kind::Enum: return v.text.empty() ? py::object(py::int_(v.integer)) : py::object(py::str(v.text));
    case Kind::Text: return py::str(v.text);
    case Kind::Pointer: {
        if (v.bits == 0) return py::none();
        if (v.text.empty()) {
            char hex[24];
            std::snprintf(hex, sizeof hex, "0x%llX", static_cast<unsigned long long>(v.bits));
            return py::str(hex);
        }
        // The offset is added in decimal and left out when zero: "name" for 0, "name+8" for 8.
        return py::str(v.integer == 0 ? v.text : v.text + "+" + std::to_string(v.integer));
    }
    case Kind::Array: {
        py::list out;
        for (const debuginfo::Value& e : v.elements) out.append(toPython(e));
        return out;
    }
    case Kind::Struct: {
        py::dict out;
        for (const auto& [name, field] : v.fields) out[py::str(name)] = toPython(field);
        return out;
    }
    }
    return py::none();
}

debuginfo::Value fromPython(py::handle value, const std::string& what) { return from(value, what, 0); }

}  // namespace panelsim
