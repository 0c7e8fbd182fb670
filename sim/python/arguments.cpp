/*
 * Checks Python arguments and converts them to C++ values for the bindings. An object of the wrong
 * kind raises TypeError and an unusable value ValueError, with the argument named in the message.
 * Failures leave as C++ exceptions carrying the Python error, so a caller that gets a value back
 * need not check it again.
 */
#include "python/arguments.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace panelsim {

[[noreturn]] void raise(PyObject* type, const std::string& message)
{
    // The Python error must be set first, since error_already_set picks up the pending one when
    // constructed.
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}


// A path given as str or os.PathLike.
std::string pathArg(py::handle obj, const std::string& what)
{
    // Plain bytes stop here, having no __fspath__; a path object whose __fspath__ returns bytes
    // passes and is caught after the fspath call.
    if (!py::isinstance<py::str>(obj) && !py::hasattr(obj, "__fspath__"))
        raise(PyExc_TypeError, what + " must be a path (str or os.PathLike), not " + typeName(obj));
    py::object path = py::module_::import("os").attr("fspath")(obj);
    if (!py::isinstance<py::str>(path)) raise(PyExc_TypeError, what + " must be a text path, not bytes");
    return path.cast<std::string>();
}

std::optional<std::string> optionalPathArg(py::handle obj, const std::string& what)
{
    if (obj.is_none()) return std::nullopt;
    return pathArg(obj, what);
}

int64_t intArg(py::handle obj, const std::string& what, int64_t min, int64_t max)
{
    // In Python bool is a subclass of int, so True would otherwise pass as 1.
    if (!PyLong_Check(obj.ptr()) || PyBool_Check(obj.ptr()))
        raise(PyExc_TypeError, what + " must be an int, not " + typeName(obj));
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    // On overflow the conversion returns -1, which may lie within the limits, so the flag has to
    // be tested too. Both limits are allowed values.
    if (overflow != 0 || value < min || value > max)
        raise(PyExc_ValueError, what + " must lie in " + std::to_string(min) + ".." + std::to_string(max) + ", not " +
                                    py::str(obj).cast<std::string>());
    return value;
}

double numberArg(py::handle obj, const std::string& what, double max)
{
    if (PyBool_Check(obj.ptr()) || (!PyLong_Check(obj.ptr()) && !PyFloat_Check(obj.ptr())))
        raise(PyExc_TypeError, what + " must be a number, not " + typeName(obj));
    const double value = obj.cast<double>();
    // NaN compares false with both limits, so only isfinite() keeps it out.
    if (!std::isfinite(value) || value < 0 || value > max)
        raise(PyExc_ValueError, what + " must be a finite number in 0.." + py::str(py::float_(max)).cast<std::string>() +
                                    ", not " + py::str(obj).cast<std::string>());
    return value;
}

std::string nameArg(py::handle obj, const std::string& what)
{
    if (!py::isinstance<py::str>(obj)) raise(PyExc_TypeError, what + " must be a str, not " + typeName(obj));
    return obj.cast<std::string>();
}

std::vector<uint8_t> bytesArg(py::handle obj, const std::string& what)
{
    if (py::isinstance<py::str>(obj) || PyObject_CheckBuffer(obj.ptr()) == 0)
        raise(PyExc_TypeError, what + " must be bytes-like (bytes, bytearray, memoryview), not " + typeName(obj));
    // The call returns a new reference, which is taken over here, or null with a Python error
    // already set, which is passed on.
    py::bytes bytes = py::reinterpret_steal<py::bytes>(PyBytes_FromObject(obj.ptr()));
    if (!bytes) throw py::error_already_set();
    const std::string data = bytes;
    return {data.begin(), data.end()};
}

// A device given for a port must be there and be a terminal, or the run
// would go on with the port silently failing.
void checkDevice(const std::string& what, const std::string& path)
{
    // O_NOCTTY keeps the device from becoming the controlling terminal, and O_NONBLOCK keeps
    // open() from waiting for a carrier.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) raise(PyExc_ValueError, what + " " + path + ": cannot open: " + std::strerror(errno));
    // The answer is kept so that the descriptor is closed before raise() throws.
    const bool tty = isatty(fd) != 0;
    close(fd);
    if (!tty) raise(PyExc_ValueError, what + " " + path + ": not a serial device");
}

sim::TouchScreen::Calibration calibrationArg(py::handle obj)
{
    const std::string what = "Panel(): touch_calibration";
    if (obj.is_none()) return sim::TouchScreen::kDefaultCalibration;
    if (!py::isinstance<py::sequence>(obj) || py::isinstance<py::str>(obj))
        raise(PyExc_TypeError, what + " must be a sequence of seven ints, not " + typeName(obj));
    py::sequence words = py::reinterpret_borrow<py::sequence>(obj);
    if (words.size() != 7) raise(PyExc_ValueError, what + " must have seven words, not " + std::to_string(words.size()));
    sim::TouchScreen::Calibration set{};
    for (size_t i = 0; i < 7; ++i)
        set[i] = static_cast<int32_t>(intArg(words[i], what + "[" + std::to_string(i) + "]", INT32_MIN, INT32_MAX));
    // Words 0, 1, 3 and 4 form the matrix and word 6 the divisor. The default set gives 3 * -2 =
    // -6 against 0 * 0 = 0 and passes. The products need 64 bits, as two 32-bit words can reach
    // 2^62.
    if (set[6] == 0 || int64_t(set[0]) * set[4] == int64_t(set[1]) * set[3])
        raise(PyExc_ValueError, what + ": the set has no inverse, so no screen point can be pressed");
    return set;
}

}  // namespace panelsim
