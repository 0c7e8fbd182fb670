// Image values by their type as Python values and back: int, float, str
// (an enum by its name, a pointer as "symbol+offset"), list and dict; None
// for a null pointer.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "debug_info.h"

namespace panelsim {

namespace py = pybind11;

py::object toPython(const debuginfo::Value& value);
// Raises TypeError naming `what` for a value of no such kind.
debuginfo::Value fromPython(py::handle value, const std::string& what);

}  // namespace panelsim
