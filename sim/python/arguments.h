// panelsim's argument checks: each names the method and the argument in
// its message and raises TypeError or ValueError, on the caller's thread.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "touch_screen.h"

namespace panelsim {

namespace py = pybind11;

// Python's own exception types raised from C++.
struct OsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct StateError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void raise(PyObject* type, const std::string& message);

inline std::string typeName(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// A path given as str or os.PathLike.
std::string pathArg(py::handle obj, const std::string& what);

std::optional<std::string> optionalPathArg(py::handle obj, const std::string& what);

int64_t intArg(py::handle obj, const std::string& what, int64_t min, int64_t max);

double numberArg(py::handle obj, const std::string& what, double max);

std::string nameArg(py::handle obj, const std::string& what);

std::vector<uint8_t> bytesArg(py::handle obj, const std::string& what);

// A device given for a port must be there and be a terminal, or the run
// would go on with the port silently failing.
void checkDevice(const std::string& what, const std::string& path);

sim::TouchScreen::Calibration calibrationArg(py::handle obj);

}  // namespace panelsim
