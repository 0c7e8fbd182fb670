// panelsim: the emulated panel as a Python module, for test scripts.
//
// Arguments are checked here, on the caller's thread, with messages that
// name the method and the argument; the panel itself lives on the thread of
// a Session, and every call that touches it becomes a job there, run with
// the interpreter lock released.

#include <fcntl.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <elf.h>
#include <filesystem>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "png_file.h"
#include "python/session.h"
#include "reference_image.h"

namespace py = pybind11;

namespace {

constexpr uint64_t kMaxAccess = 16 * 1024 * 1024;         // one read or write
constexpr double kMaxRunSeconds = 100.0 * 24 * 3600;      // one run's time limit
constexpr uint64_t kReleaseSettleNs = 2 * sim::kTickPeriodNs;  // a release reaching the image

// Python's own exception types raised from C++.
struct OsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Needs no interpreter lock to throw, unlike raise(), so a job on the panel's thread can throw it,
// as touch() does. The translator in the module's init turns it into RuntimeError once it reaches
// the binding layer.
struct StateError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

PyObject* g_fatalError = nullptr;  // panelsim.FatalError, owned by the module

// Needs the interpreter lock. The message is set as the pending Python error, and the
// error_already_set constructor fetches it again, so what travels through C++ is an ordinary
// exception that unwinds destructors on its way to pybind11. Code running inside call() has given
// the lock up and has to throw a C++ exception instead.
[[noreturn]] void raise(PyObject* type, const std::string& message)
{
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

std::string typeName(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// The interpreter lock given up while the panel works. Python ends a thread
// other than the main one that takes the lock back while the interpreter
// finalizes (a daemon thread at the program's end) by unwinding it from
// inside that call, which in a destructor aborts the process: such a thread
// waits for the exit instead. The main thread finalizes and goes on.
unsigned long g_mainThread = 0;  // its ident, taken at import

// Can be asked without holding the interpreter lock, which is what its callers need: they ask in
// order to decide whether taking the lock is still possible. The main thread gets false even
// during finalization, because it is the one that goes on running Python code.
bool mustWaitForExit() { return _Py_IsFinalizing() != 0 && PyThread_get_thread_ident() != g_mainThread; }

// Scope guard used around the blocking calls into a Session. While one is alive the code in its
// scope may not touch Python objects or call raise(). When an exception leaves a try block that
// holds one, the guard is destroyed before the catch handler runs, so the handlers have the lock
// back and may raise.
class WithoutGil {
public:
    WithoutGil() : state_(PyEval_SaveThread()) {}
    // The finalization test comes before the lock is taken, since after that it is too late to
    // avoid being unwound inside a destructor. The loop has no other way out for such a thread: it
    // sleeps until the process exits.
    ~WithoutGil()
    {
        while (mustWaitForExit()) std::this_thread::sleep_for(std::chrono::hours(1));
        PyEval_RestoreThread(state_);
    }
    // A copy would restore the same thread state a second time from its own destructor.
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

private:
    PyThreadState* state_;
};

// ---- arguments ----------------------------------------------------------

// A path given as str or os.PathLike.
std::string pathArg(py::handle obj, const std::string& what)
{
    // A bytes path fails here already, as bytes has no __fspath__. The test comes first so that
    // the message names the argument, which the error from os.fspath() would not do.
    if (!py::isinstance<py::str>(obj) && !py::hasattr(obj, "__fspath__"))
        raise(PyExc_TypeError, what + " must be a path (str or os.PathLike), not " + typeName(obj));
    py::object path = py::module_::import("os").attr("fspath")(obj);
    // An os.PathLike object may return bytes from __fspath__, so the result is tested again after
    // the conversion.
    if (!py::isinstance<py::str>(path)) raise(PyExc_TypeError, what + " must be a text path, not bytes");
    return path.cast<std::string>();
}

// None gives an empty optional, while an empty string stays a present, empty path. Callers that
// treat the two differently, as the constructor does for the flash file, have to test for the
// empty string themselves.
std::optional<std::string> optionalPathArg(py::handle obj, const std::string& what)
{
    if (obj.is_none()) return std::nullopt;
    return pathArg(obj, what);
}

// Returns a value inside min..max, both ends included, which is what lets the callers narrow the
// result with a plain static_cast. Floats are refused rather than truncated.
int64_t intArg(py::handle obj, const std::string& what, int64_t min, int64_t max)
{
    // In Python bool is a subclass of int, so without the second test True would pass as 1.
    if (!PyLong_Check(obj.ptr()) || PyBool_Check(obj.ptr()))
        raise(PyExc_TypeError, what + " must be an int, not " + typeName(obj));
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    // On overflow the converted value is -1, which lies inside a range such as
    // INT32_MIN..INT32_MAX. Without the overflow test a calibration word of 2**64 would be taken
    // as -1.
    if (overflow != 0 || value < min || value > max)
        raise(PyExc_ValueError, what + " must lie in " + std::to_string(min) + ".." + std::to_string(max) + ", not " +
                                    py::str(obj).cast<std::string>());
    return value;
}

// Accepts int and float from 0 to max, both included. The bound also protects the callers'
// conversion to nanoseconds: the largest run of 8,640,000 seconds becomes 8.64e15, well inside the
// 64-bit integer that llround() returns.
double numberArg(py::handle obj, const std::string& what, double max)
{
    if (PyBool_Check(obj.ptr()) || (!PyLong_Check(obj.ptr()) && !PyFloat_Check(obj.ptr())))
        raise(PyExc_TypeError, what + " must be a number, not " + typeName(obj));
    const double value = obj.cast<double>();
    // The comparisons are both false for NaN, so isfinite() is what keeps it out.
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

// Copies the data into a C++ vector while the lock is held, so that the result can be handed to
// the panel's thread, and a bytearray that the script changes later has no influence on it.
std::vector<uint8_t> bytesArg(py::handle obj, const std::string& what)
{
    // PyBytes_FromObject() also takes iterables of ints, so without the buffer test a list such as
    // [1, 2] would be accepted as two bytes.
    if (py::isinstance<py::str>(obj) || PyObject_CheckBuffer(obj.ptr()) == 0)
        raise(PyExc_TypeError, what + " must be bytes-like (bytes, bytearray, memoryview), not " + typeName(obj));
    // The call returns a new reference, hence steal and not borrow. A null result means that a
    // Python error is already pending, and the next line passes that error on.
    py::bytes bytes = py::reinterpret_steal<py::bytes>(PyBytes_FromObject(obj.ptr()));
    if (!bytes) throw py::error_already_set();
    const std::string data = bytes;
    return {data.begin(), data.end()};
}

// A device given for a port must be there and be a terminal, or the run
// would go on with the port silently failing.
void checkDevice(const std::string& what, const std::string& path)
{
    // The device is opened just for this test and closed again. O_NONBLOCK keeps the open from
    // waiting for a modem's carrier, and O_NOCTTY keeps the terminal from becoming the controlling
    // terminal of the test process.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) raise(PyExc_ValueError, what + " " + path + ": cannot open: " + std::strerror(errno));
    const bool tty = isatty(fd) != 0;
    close(fd);
    if (!tty) raise(PyExc_ValueError, what + " " + path + ": not a serial device");
}

sim::TouchScreen::Calibration calibrationArg(py::handle obj)
{
    const std::string what = "Panel(): touch_calibration";
    if (obj.is_none()) return sim::TouchScreen::kDefaultCalibration;
    // A str is a sequence too. Excluding it gives a message about the whole argument instead of
    // one about its first character.
    if (!py::isinstance<py::sequence>(obj) || py::isinstance<py::str>(obj))
        raise(PyExc_TypeError, what + " must be a sequence of seven ints, not " + typeName(obj));
    py::sequence words = py::reinterpret_borrow<py::sequence>(obj);
    if (words.size() != 7) raise(PyExc_ValueError, what + " must have seven words, not " + std::to_string(words.size()));
    sim::TouchScreen::Calibration set{};
    for (size_t i = 0; i < 7; ++i)
        set[i] = static_cast<int32_t>(intArg(words[i], what + "[" + std::to_string(i) + "]", INT32_MIN, INT32_MAX));
    // Words 0, 1, 3 and 4 form a 2 x 2 matrix whose determinant must not be zero, and word 6 must
    // not be zero either. With 2, 4, 1, 2 in those four places both products are 4, so the set is
    // refused. The products are taken in 64 bits because two 32-bit words can multiply to 2^62.
    if (set[6] == 0 || int64_t(set[0]) * set[4] == int64_t(set[1]) * set[3])
        raise(PyExc_ValueError, what + ": the set has no inverse, so no screen point can be pressed");
    return set;
}

// ---- results --------------------------------------------------------------

const char* kindName(sim::Fatal::Kind kind)
{
    using K = sim::Fatal::Kind;
    // Scripts see these strings as FatalError.kind, so changing one breaks the tests that compare
    // it. The switch has no default, which lets a compiler warn about an enumerator added without
    // a name here.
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

// Needs the interpreter lock. An instance is built first, with the report as its message, because
// the attributes belong on the instance. It is then set as the pending error and fetched by
// error_already_set, the same way raise() works.
void raiseFatal(const sim::FatalState& s)
{
    py::object error = py::reinterpret_borrow<py::object>(g_fatalError)(s.report);
    error.attr("kind") = kindName(s.kind);
    error.attr("pc") = s.pc;
    error.attr("address") = s.address;
    error.attr("function") = s.function;
    error.attr("registers") = registersOf(s.registers);
    error.attr("report") = s.report;
    PyErr_SetObject(g_fatalError, error.ptr());
    throw py::error_already_set();
}

// Looks the record type up on the module under the name given to addRecord() in the module's init,
// so the two spellings must agree. The import finds the module already loaded and does not run the
// init again.
py::object record(const char* type) { return py::module_::import("panelsim").attr(type); }

double seconds(uint64_t ns) { return static_cast<double>(ns) / 1e9; }

// A snapshot of the display.
struct Screen {
    // The snapshot owns its pixels. A Screen therefore keeps showing the moment it was taken while
    // the panel runs on, and stays usable after the panel is closed.
    capture::RgbImage image;

    py::bytes pixels() const
    {
        return py::bytes(reinterpret_cast<const char*>(image.rgb.data()), image.rgb.size());
    }
    py::tuple pixel(py::object x, py::object y) const
    {
        const auto px = static_cast<int>(intArg(x, "Screen.pixel(): x", 0, image.width - 1));
        const auto py_ = static_cast<int>(intArg(y, "Screen.pixel(): y", 0, image.height - 1));
        // The colour arrives packed with red from bit 16 up, green in bits 8 to 15 and blue in the
        // low byte: 0x3366CC gives (51, 102, 204). An x or y outside the image has been refused
        // above, and negative indexes in Python's manner are refused with it.
        const uint32_t rgb = image.at(px, py_);
        return py::make_tuple(rgb >> 16, (rgb >> 8) & 0xFF, rgb & 0xFF);
    }
    void save(py::object path) const
    {
        const std::string file = pathArg(path, "save(): path");
        try {
            capture::writePng(file, image);
        } catch (const std::runtime_error& e) {
            // A plain runtime_error would reach the script as RuntimeError. OsError makes it an
            // OSError, as scripts expect from a file that cannot be written.
            throw OsError(e.what());
        }
    }
    py::object toPil() const
    {
        py::object pil;
        try {
            pil = py::module_::import("PIL.Image");
        } catch (const py::error_already_set& e) {
            // Just a failed import is replaced by the hint about Pillow. An error of another kind
            // raised while the import runs goes to the script unchanged.
            if (!e.matches(PyExc_ImportError)) throw;
            raise(PyExc_ImportError, "Screen.to_pil() needs Pillow (Debian: apt-get install python3-pil)");
        }
        return pil.attr("frombytes")("RGB", py::make_tuple(image.width, image.height), pixels());
    }
};

// The outcome of a comparison with a reference image; true when equal.
struct Match {
    capture::Comparison c;
    std::string repr() const
    {
        return c.matches ? "<panelsim.Match: equal>" : "<panelsim.Match: not equal: " + c.message + ">";
    }
};

py::object optionalText(const std::string& s) { return s.empty() ? py::object(py::none()) : py::object(py::str(s)); }

// The serial trace's lines, "[ssssss.uuuuuu] COMn D hex...  (note)", as frames.
py::list framesOf(const std::string& trace)
{
    py::list frames;
    py::object frame = record("Frame");
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        const size_t close = line.find(']');
        // Lines that do not start with a bracketed stamp are skipped, not reported, so other text
        // in the trace yields no frame.
        if (line.empty() || line[0] != '[' || close == std::string::npos) continue;
        std::string note;
        // The note is cut off before the bytes are parsed, or its words would be read as hex.
        // Three characters open it and one closes it, hence the 3 and the 4: for "  (timeout)"
        // that is 11 characters less 4, the 7 of "timeout".
        if (const size_t open = line.find("  (", close); open != std::string::npos && line.back() == ')') {
            note = line.substr(open + 3, line.size() - open - 4);
            line.resize(open);
        }
        std::istringstream stamp(line.substr(1, close - 1));
        unsigned long long s = 0, us = 0;
        char dot = 0;
        // The digits after the dot are read as a whole number of microseconds, so the six-digit
        // padding matters: "[000001.250000]" gives s = 1 and us = 250000, which becomes 1.25
        // seconds. With "1.25" the result would be 1.000025.
        stamp >> s >> dot >> us;
        std::istringstream words(line.substr(close + 1));
        std::string port, direction;
        words >> port >> direction;
        std::string data;
        for (std::string byte; words >> byte;) data += static_cast<char>(std::stoul(byte, nullptr, 16));
        // A direction mark other than the two arrows is reported as an error frame.
        const char* dir = direction == ">" ? "sent" : direction == "<" ? "received" : "error";
        frames.append(frame(static_cast<double>(s * 1'000'000 + us) / 1e6, port, dir, py::bytes(data),
                            note));
    }
    return frames;
}

// ---- the panel --------------------------------------------------------------

class PyPanel {
    // The gate for calls that need the panel. It must run with the interpreter lock held, which is
    // also what guards session_ and running_. The shared_ptr it returns keeps the session alive
    // for the caller even if another thread closes the panel meanwhile.
    std::shared_ptr<sim::Session> session()
    {
        if (!session_) raise(PyExc_ValueError, "the panel is closed");
        // While run() waits, signal handlers and other threads get in.
        if (running_) raise(PyExc_RuntimeError, sim::Busy().what());
        return session_;
    }

    // Runs `fn` on the panel's thread, without the interpreter lock.
    template <class F>
    auto call(F fn)
    {
        // Declared before the guard, so it is destroyed after it: the reference to the session is
        // dropped with the lock held again.
        std::shared_ptr<sim::Session> s = session();
        WithoutGil release;
        return s->get([&] { return fn(*s); });
    }

public:
    // The arguments are all checked before the Session is made, so a bad one costs no boot and
    // leaves nothing to undo. The GDB stub comes last because it needs a live session to serve.
    PyPanel(py::object image, py::object com1, py::object com2, py::object com3, py::object com4, py::object flash,
            py::object touchCalibration, py::object gdbAddress)
    {
        std::optional<gdb::ListenAddress> gdbAt;
        if (!gdbAddress.is_none()) {
            const std::string text = nameArg(gdbAddress, "Panel(): gdb");
            gdbAt = gdb::parseListenAddress(text);
            if (!gdbAt) raise(PyExc_ValueError, "Panel(): gdb '" + text + "' is not [HOST:]PORT with a port 0..65535");
        }
        sim::PanelOptions options;
        options.image = pathArg(image, "Panel(): image");
        // Tested here to give FileNotFoundError with a precise reason. A directory or a device
        // gets that type too, and only the text tells the cases apart.
        if (!std::filesystem::is_regular_file(options.image)) {
            const char* why = std::filesystem::is_directory(options.image) ? "a directory, not a file"
                              : std::filesystem::exists(options.image)     ? "not a regular file"
                                                                           : "no such file";
            raise(PyExc_FileNotFoundError, "Panel(): image " + options.image + ": " + why);
        }
        const py::object com[] = {com1, com2, com3, com4};
        for (unsigned port = 1; port <= 4; ++port) {
            const std::string what = "Panel(): com" + std::to_string(port);
            if (auto device = optionalPathArg(com[port - 1], what)) {
                checkDevice(what, *device);
                // The entries are indexed by port number, 1 to 4, while the local array counts
                // from 0. A port whose argument is None is left as PanelOptions sets it.
                options.serial[port] = *device;
            }
        }
        if (auto file = optionalPathArg(flash, "Panel(): flash")) {
            // To the panel an empty name is no file: the flash would silently not be kept.
            if (file->empty())
                raise(PyExc_ValueError, "Panel(): flash is empty; give None to keep the user flash in memory");
            options.flashFile = *file;
        }
        const sim::TouchScreen::Calibration calibration = calibrationArg(touchCalibration);
        image_ = options.image;
        try {
            WithoutGil release;
            session_ = std::make_shared<sim::Session>(options, calibration);
        } catch (const sim::Error& e) {
            raise(PyExc_ValueError, std::string("Panel(): ") + e.what());
        }
        if (gdbAt) {
            try {
                WithoutGil release;
                gdbPort_ = session_->serveGdb(gdbAt->host, gdbAt->port);
            } catch (const std::runtime_error& e) {
                // The session is already running when the stub fails to start. It is ended here,
                // because an object whose constructor throws is never handed to the script, which
                // could then not close it.
                session_->close();
                session_.reset();
                raise(PyExc_OSError, std::string("Panel(): gdb ") + e.what());
            }
        }
    }

    // `until` alone leaves forNs empty, so no time limit is passed on; together with seconds or
    // ticks, the run has both a limit and a breakpoint. A zero for seconds or ticks is accepted as
    // a limit of zero.
    std::string run(py::object secondsArg, py::object ticksArg, py::object untilArg)
    {
        if (!secondsArg.is_none() && !ticksArg.is_none())
            raise(PyExc_ValueError, "run(): give seconds or ticks, not both");
        if (secondsArg.is_none() && ticksArg.is_none() && untilArg.is_none())
            raise(PyExc_ValueError, "run(): give seconds, ticks or until (or several)");
        std::optional<uint64_t> forNs;
        // Rounded and not truncated, as a decimal fraction seldom has an exact binary form and
        // could otherwise come out one nanosecond short. For 0.5 the limit is 500,000,000 ns.
        if (!secondsArg.is_none())
            forNs = static_cast<uint64_t>(std::llround(numberArg(secondsArg, "run(): seconds", kMaxRunSeconds) * 1e9));
        if (!ticksArg.is_none())
            forNs = static_cast<uint64_t>(intArg(ticksArg, "run(): ticks", 0,
                                                 static_cast<int64_t>(kMaxRunSeconds * 100))) *
                    sim::kTickPeriodNs;
        std::optional<uint32_t> breakAt;
        // A name is looked up through a job of its own, which has to finish before runFor() marks
        // the panel as running; from then on session() refuses further jobs.
        if (!untilArg.is_none()) breakAt = codeAddress(untilArg, "run(): until");
        return runFor(forNs, breakAt);
    }

    void press(py::object x, py::object y) { touch("press()", x, y, false); }
    void move(py::object x, py::object y) { touch("move()", x, y, true); }
    void release()
    {
        call([](sim::Session& s) {
            // The test and the release are one job, so nothing can change the touch between them.
            // Releasing an untouched screen is no error, which lets tap() and a script's cleanup
            // code call this freely.
            if (s.board().touch.touched()) s.touch().release();
            return 0;
        });
    }
    // Press, run, release and a second run are separate jobs, in that order. The hold time is
    // converted from milliseconds to nanoseconds, so 100 becomes 100,000,000. It is checked before
    // the press, so a bad value leaves the screen untouched.
    void tap(py::object x, py::object y, py::object ms)
    {
        const double held = numberArg(ms, "tap(): ms", kMaxRunSeconds * 1000);
        touch("tap()", x, y, false);
        try {
            runFor(static_cast<uint64_t>(std::llround(held * 1e6)), std::nullopt);
        } catch (...) {
            // A tap that Ctrl-C or a fatal state cut short lifts the finger all the same.
            if (session_) release();
            throw;
        }
        release();
        // The image notices the lifted finger only as virtual time passes. Without this run a
        // second tap right after this one could look like one uninterrupted touch.
        runFor(kReleaseSettleNs, std::nullopt);
    }

    Screen screen()
    {
        // The image is converted on the panel's thread, so the snapshot is not taken from a
        // display that the panel is changing at the same time.
        return call([](sim::Session& s) { return Screen{capture::imageOf(s.panel().screen())}; });
    }
    // The snapshot is taken before the path is checked, so on a closed panel a bad path gives the
    // error about the panel.
    void saveScreenshot(py::object path) { screen().save(path); }
    Match matches(py::object reference, py::object outputDir)
    {
        const std::string file = pathArg(reference, "matches(): reference_png");
        std::string dir;
        if (auto d = optionalPathArg(outputDir, "matches(): output_dir")) {
            if (!std::filesystem::is_directory(*d)) raise(PyExc_ValueError, "matches(): output_dir " + *d + " is not a folder");
            dir = *d;
        }
        // From here on the snapshot alone is used: the comparison and its file writes happen on
        // the caller's thread and do not involve the panel.
        const Screen shot = screen();
        try {
            return Match{capture::compareWithReference(shot.image, file, capture::updateReferencesRequested(), dir)};
        } catch (const std::runtime_error& e) {
            throw OsError(e.what());
        }
    }

    py::object symbol(py::object name)
    {
        const elf::Symbol s = lookup(nameArg(name, "symbol(): name"), "symbol()");
        return record("Symbol")(addressOf(s), s.size);
    }
    std::string functionAt(py::object address)
    {
        const auto a = static_cast<uint32_t>(intArg(address, "function_at(): address", 0, UINT32_MAX));
        return call([a](sim::Session& s) { return s.panel().functionAt(a); });
    }

    py::bytes read(py::object where, py::object size)
    {
        std::optional<size_t> length;
        if (!size.is_none()) length = static_cast<size_t>(intArg(size, "read(): size", 0, kMaxAccess));
        return readBytes("read()", "size", where, length);
    }
    void write(py::object where, py::object data)
    {
        std::vector<uint8_t> bytes = bytesArg(data, "write(): data");
        if (bytes.size() > kMaxAccess) raise(PyExc_ValueError, "write(): data is longer than 16 MiB");
        uint32_t address = 0;
        if (py::isinstance<py::str>(where)) {
            const elf::Symbol s = lookup(where.cast<std::string>(), "write()");
            // A shorter write is allowed and leaves the rest of the symbol as it was. A longer one
            // would run into whatever lies behind it, so it is refused; to write across symbols a
            // script passes an address.
            if (bytes.size() > s.size)
                raise(PyExc_ValueError, "write(): " + std::to_string(bytes.size()) + " bytes do not fit " + s.name +
                                            " (" + std::to_string(s.size) + " bytes)");
            address = addressOf(s);
        } else {
            address = static_cast<uint32_t>(intArg(where, "write(): address_or_name", 0, UINT32_MAX));
        }
        // Computed in 64 bits, as a 32-bit sum would wrap round to a small number. Four bytes at
        // 0xFFFFFFFC end exactly at 2^32 and pass; five are refused.
        if (uint64_t(address) + bytes.size() > uint64_t(UINT32_MAX) + 1)
            raise(PyExc_ValueError, "write(): the data runs past the end of the address space");
        call([address, bytes = std::move(bytes)](sim::Session& s) {
            sim::Machine& m = s.panel().machine();
            std::vector<uint8_t> probe(bytes.size());
            // The whole range is read once to learn whether it is mapped, before the first byte is
            // written. A range that is partly outside therefore fails without changing memory.
            if (!m.tryRead(address, probe.data(), probe.size())) throw outside("write()", address, bytes.size());
            // As a debugger writes: code already translated runs as written.
            m.debugWrite(address, bytes.data(), bytes.size());
            return 0;
        });
    }
    py::list readU16Array(py::object where, py::object count)
    {
        std::optional<size_t> length;
        // The count is in words and the length in bytes, so the limit is halved before the value
        // is doubled: at most 8,388,608 words, which is the same 16 MiB that read() allows.
        if (!count.is_none())
            length = 2 * static_cast<size_t>(intArg(count, "read_u16_array(): count", 0, kMaxAccess / 2));
        const std::string raw = readBytes("read_u16_array()", "count", where, length);
        py::list values;
        // The bytes are widened as unsigned, since a char of 0x80 or more could otherwise be
        // sign-extended and spill into the high half. The bytes 34 12 give 0x1234. A last odd byte
        // is dropped: a symbol of 5 bytes yields 2 words.
        for (size_t i = 0; i + 1 < raw.size(); i += 2)
            values.append(uint16_t(uint8_t(raw[i]) | uint8_t(raw[i + 1]) << 8));
        return values;
    }

    double virtualTime()
    {
        return seconds(call([](sim::Session& s) { return s.panel().machine().now(); }));
    }
    uint64_t instructions()
    {
        return call([](sim::Session& s) { return s.panel().machine().instructions(); });
    }
    bool led()
    {
        return call([](sim::Session& s) { return s.panel().resident().ledState() != 0; });
    }
    py::list beeps()
    {
        // The list of calls is copied out while the lock is released. The Beep objects are built
        // afterwards, when Python may be used again.
        const auto calls = call([](sim::Session& s) { return s.panel().resident().callsOf("hmi_Beep"); });
        py::list out;
        py::object beep = record("Beep");
        for (const sim::ServiceCall& c : calls) out.append(beep(seconds(c.timeNs)));
        return out;
    }
    py::list serialTrace()
    {
        return framesOf(call([](sim::Session& s) { return s.trace(); }));
    }
    std::map<std::string, uint64_t> serviceCalls()
    {
        return call([](sim::Session& s) { return s.panel().resident().counts(); });
    }
    std::vector<std::string> messages()
    {
        std::vector<std::string> lines;
        std::istringstream in(call([](sim::Session& s) { return s.log(); }));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Does not go through session(), so it works while a run is waiting and does nothing when
    // called again. The pointer is moved out with the lock still held: of two threads closing at
    // once one gets the session, and later calls find the panel closed.
    void close()
    {
        std::shared_ptr<sim::Session> s = std::move(session_);
        if (!s) return;
        WithoutGil release;
        // Also ends a run that another thread waits in, which holds the session too.
        s->close();
    }
    const std::string& image() const { return image_; }
    // Answered from a stored value without a job, like image() and repr(), so it works during a
    // run and after close().
    py::object gdbPort() const { return gdbPort_ ? py::object(py::int_(*gdbPort_)) : py::object(py::none()); }
    std::string repr() const
    {
        return "<panelsim.Panel " + image_ + (session_ ? "" : " (closed)") + ">";
    }

private:
    // The common path of run() and tap(). It does not use call(), because it has to set running_
    // while the lock is still held and has to take the lock back now and then to look for signals.
    std::string runFor(std::optional<uint64_t> forNs, std::optional<uint32_t> breakAt)
    {
        std::shared_ptr<sim::Session> s = session();
        running_ = true;
        // Clears the flag on each way out, exceptions included; otherwise one failed run would
        // leave the panel busy for good. It is declared outside the block that releases the lock,
        // so the flag changes with the lock held both times.
        struct Done {
            bool& flag;
            ~Done() { flag = false; }
        } done{running_};
        std::optional<py::error_already_set> signal;
        sim::Session::Stop stop;
        {
            WithoutGil release;
            // The callback returns true to end the run. A thread that must wait for the exit may
            // not take the lock, so that is tested first; the run then ends and the destructor of
            // `release` does the waiting.
            stop = s->run(forNs, breakAt, [&] {
                if (mustWaitForExit()) return true;
                py::gil_scoped_acquire gil;
                // Runs the pending Python signal handlers, which is how Ctrl-C gets through during
                // a long run. A nonzero result means that a handler raised, with KeyboardInterrupt
                // as the usual case. Off Python's main thread it runs no handlers and returns 0.
                if (PyErr_CheckSignals() == 0) return false;
                // Takes the pending Python error out of the interpreter while the lock is held
                // here. It is kept and thrown after the block, once the run has stopped and the
                // caller holds the lock again.
                signal.emplace();
                return true;
            });
        }
        if (signal) throw *signal;
        switch (stop) {
        case sim::Session::Stop::Time: return "time";
        case sim::Session::Stop::Breakpoint: return "until";
        case sim::Session::Stop::Halted: return "halted";  // by an attached GDB
        case sim::Session::Stop::Interrupted: break;
        }
        return "interrupted";
    }

    // Shared by press() and move(), which differ in `drag`: a move needs a finger already down,
    // while a press may come at any time. A snapshot is fetched first just for the display's size,
    // so the bounds in the messages are those of the actual image.
    void touch(const std::string& fn, py::object xArg, py::object yArg, bool drag)
    {
        const Screen shot = screen();
        const auto x = static_cast<int32_t>(intArg(xArg, fn + ": x", 0, shot.image.width - 1));
        const auto y = static_cast<int32_t>(intArg(yArg, fn + ": y", 0, shot.image.height - 1));
        call([&](sim::Session& s) {
            // Tested inside the job that moves the touch, so the answer cannot be out of date when
            // press() is called two lines below.
            if (drag && !s.board().touch.touched()) throw StateError(fn + ": nothing presses the screen; press() first");
            try {
                s.touch().press(x, y);
            } catch (const std::invalid_argument& e) {
                // Thrown again to put the method's name in front. The type stays invalid_argument,
                // which pybind11 translates into ValueError.
                throw std::invalid_argument(fn + ": " + e.what());
            }
            return 0;
        });
    }

    elf::Symbol lookup(const std::string& name, const std::string& fn)
    {
        auto s = call([&](sim::Session& session) { return session.panel().image().symbol(name); });
        // Raised here and not inside the job, because raise() needs the lock that call() has just
        // taken back.
        if (!s) raise(PyExc_ValueError, fn + ": no symbol " + name + " in " + image_);
        return *s;
    }
    // Bit 0 of a Thumb function's symbol value marks the instruction set and is not part of the
    // address: 0x08000101 stands for code at 0x08000100. Other symbols keep their value, since
    // data may lie at an odd address.
    static uint32_t addressOf(const elf::Symbol& s) { return s.type == STT_FUNC ? s.value & ~1u : s.value; }

    uint32_t codeAddress(py::object where, const std::string& what)
    {
        if (py::isinstance<py::str>(where)) {
            const elf::Symbol s = lookup(where.cast<std::string>(), what);
            if (s.type != STT_FUNC) raise(PyExc_ValueError, what + ": " + s.name + " is not a function");
            return addressOf(s);
        }
        if (!PyLong_Check(where.ptr()) || PyBool_Check(where.ptr()))
            raise(PyExc_TypeError, what + " must be a symbol name or an address, not " + typeName(where));
        // Bit 0 is cleared here too, so a function pointer read from the panel's memory can be
        // given as it is.
        return static_cast<uint32_t>(intArg(where, what, 0, UINT32_MAX)) & ~1u;
    }

    // `length` bytes at an address or a symbol (default: the symbol's size),
    // for `fn`, whose argument `lengthArg` gives the length.
    py::bytes readBytes(const std::string& fn, const std::string& lengthArg, py::object where,
                        std::optional<size_t> length)
    {
        uint32_t address = 0;
        if (py::isinstance<py::str>(where)) {
            const elf::Symbol s = lookup(where.cast<std::string>(), fn);
            address = addressOf(s);
            if (!length) length = s.size;
        } else if (PyLong_Check(where.ptr()) && !PyBool_Check(where.ptr())) {
            address = static_cast<uint32_t>(intArg(where, fn + ": address", 0, UINT32_MAX));
        } else {
            raise(PyExc_TypeError, fn + ": address_or_name must be a symbol name or an address, not " + typeName(where));
        }
        if (!length) raise(PyExc_ValueError, fn + ": " + lengthArg + " is needed with an address");
        if (uint64_t(address) + *length > uint64_t(UINT32_MAX) + 1)
            raise(PyExc_ValueError, fn + ": the range runs past the end of the address space");
        // The bytes are collected in a C++ vector because the job runs without the interpreter
        // lock. The Python bytes object is made from it after call() has returned.
        const std::vector<uint8_t> bytes = call([&fn, address, n = *length](sim::Session& s) {
            std::vector<uint8_t> out(n);
            if (!s.panel().machine().tryRead(address, out.data(), out.size())) throw outside(fn, address, n);
            return out;
        });
        return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

    // Returns the exception for the caller to throw. It is a C++ type since it is built inside
    // jobs, where raise() may not be used, and pybind11 turns it into ValueError.
    static std::invalid_argument outside(const std::string& fn, uint32_t address, size_t length)
    {
        return std::invalid_argument(fn + ": " + sim::hex(address) + " + " + std::to_string(length) +
                                     " bytes is not all mapped memory");
    }

    std::optional<uint16_t> gdbPort_;
    std::string image_;
    std::shared_ptr<sim::Session> session_;
    // Read and written with the interpreter lock held, so it needs no lock of its own.
    bool running_ = false;
};

}  // namespace

PYBIND11_MODULE(panelsim, m)
{
    // Asked of the threading module and not taken from the current thread, because the first
    // import may happen on another one.
    g_mainThread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    m.doc() = R"(The emulated operator panel, for test scripts.

A Panel runs the real ARM image (panel_app.elf) on the emulated Cortex-M3
with the simulated resident firmware, display, touch screen and serial
ports, in virtual time: 20 ns an instruction, SysTick every 10 ms. Runs go as
fast as the host can and are deterministic.

    import panelsim
    panel = panelsim.Panel("build/cross/panel_app.elf")
    panel.run(seconds=1)
    panel.screen().width          # 320
)";

    g_fatalError = PyErr_NewExceptionWithDoc(
        "panelsim.FatalError",
        "The image reached a fatal state (stuck in a fault handler, an access outside mapped memory, a call "
        "through a null slot): the panel cannot run on.\n\n"
        "Attributes: kind (e.g. 'null_call', 'stuck_in_handler', 'unmapped_access'), pc, address (the accessed "
        "address of an access fault), function (the image function at pc, or ''), registers (a dict: r0..r12, "
        "sp, lr, pc, xpsr) and report (the emulator's full report, also the message).",
        PyExc_RuntimeError, nullptr);
    // add_object() takes a reference of its own, and the one from the creation above is never
    // given back. g_fatalError therefore stays valid even if a script deletes the attribute.
    m.add_object("FatalError", py::handle(g_fatalError));

    // pybind11 calls this with the interpreter lock held. An exception that matches no handler
    // leaves the function and goes on to the translators registered earlier, which is how
    // std::invalid_argument still becomes ValueError.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const sim::FatalStop& e) {
            // raiseFatal() ends by throwing, and a translator has to leave a pending Python error
            // behind instead. restore() puts it back, and it also covers an error that came up
            // while the FatalError was being built.
            try {
                raiseFatal(e.state);
            } catch (py::error_already_set& set) {
                set.restore();
            }
        } catch (const OsError& e) {
            PyErr_SetString(PyExc_OSError, e.what());
        } catch (const sim::Busy& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        } catch (const StateError& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        } catch (const sim::Error& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        }
    });

    py::object namedtuple = py::module_::import("collections").attr("namedtuple");
    const auto addRecord = [&](const char* name, const char* fields, const char* doc) {
        // The module argument sets __module__, so that pickle finds the type again under panelsim
        // and the type's own repr names it there.
        py::object type = namedtuple(name, fields, py::arg("module") = "panelsim");
        type.attr("__doc__") = doc;
        m.attr(name) = type;
    };
    addRecord("Symbol", "address size",
              "An image symbol: its address (a function's without the Thumb bit) and its size in bytes.");
    addRecord("Beep", "time", "A call of the beeper, at `time` seconds of virtual time.");
    addRecord("Frame", "time port direction data note",
              "A serial frame: `time` in seconds of virtual time, `port` ('COM1'), `direction` ('sent', "
              "'received', or 'error' for a write that failed), `data` (bytes) and `note` (a timeout, a closed "
              "device, or ''). An exchange's line time is charged as a whole, so a run that stops inside one "
              "shows its reply stamped past virtual_time, and the image has not taken it yet.");

    py::class_<Screen>(m, "Screen", "A snapshot of the display: 320 x 240 pixels in 8-bit RGB.")
        .def_property_readonly("width", [](const Screen& s) { return s.image.width; }, "Width in pixels.")
        .def_property_readonly("height", [](const Screen& s) { return s.image.height; }, "Height in pixels.")
        .def_property_readonly("pixels", &Screen::pixels,
                               "The pixels as bytes: R, G, B for each pixel, row by row from the top left.")
        .def("pixel", &Screen::pixel, py::arg("x"), py::arg("y"), "The (r, g, b) of the pixel at (x, y).")
        .def("save", &Screen::save, py::arg("path"), "Writes the screen as a PNG file.")
        .def("to_pil", &Screen::toPil, "The screen as a PIL.Image.Image (needs Pillow, python3-pil).")
        .def("__repr__", [](const Screen& s) {
            return "<panelsim.Screen " + std::to_string(s.image.width) + "x" + std::to_string(s.image.height) + ">";
        });

    py::class_<Match>(m, "Match",
                      "The comparison of the screen with a reference PNG: true when every pixel is equal.")
        .def("__bool__", [](const Match& r) { return r.c.matches; })
        .def_property_readonly("differing", [](const Match& r) { return r.c.differing; },
                               "How many pixels differ (every pixel when the sizes differ).")
        .def_property_readonly("message", [](const Match& r) { return r.c.message; },
                               "What differs (the first differing pixel, the files written), or ''.")
        .def_property_readonly("actual_path", [](const Match& r) { return optionalText(r.c.actualPath); },
                               "The PNG of the actual screen, written on a mismatch; else None.")
        .def_property_readonly("diff_path", [](const Match& r) { return optionalText(r.c.diffPath); },
                               "The diff image (differing pixels magenta over the faded reference); else None.")
        .def("__repr__", &Match::repr);

    py::class_<PyPanel>(m, "Panel", R"(The emulated panel running an image.

Panel(image, com1=None, com2=None, com3=None, com4=None, flash=None,
      touch_calibration=None, gdb=None)

Loads the ELF image and boots it (the reset entry runs and returns).
comN names a host serial device for the image's COMn (a USB-RS-485 adapter
or a pseudo-terminal, as with panel-sim --comN); flash a file that keeps the
user flash; touch_calibration the seven-word set that the touch-screen
sampler calibrates with when the image sets none of its own (default: the
whole screen in range); gdb a "[HOST:]PORT" on which a GDB stub listens
(port 0: a free one, see gdb_port), as with panel-sim --gdb: GDB and the
script drive the same panel, and a run that GDB halts returns 'halted'.
Raises FileNotFoundError for an image that is missing or no file (a
directory, a device), ValueError for a bad image or
device, FatalError when the image fails while booting.

The panel stands still between calls: run() lets virtual time pass. A Panel
is a context manager; close() ends it and frees its serial devices.)")
        .def(py::init<py::object, py::object, py::object, py::object, py::object, py::object, py::object,
                      py::object>(),
             py::arg("image"), py::arg("com1") = py::none(), py::arg("com2") = py::none(),
             py::arg("com3") = py::none(), py::arg("com4") = py::none(), py::arg("flash") = py::none(),
             py::arg("touch_calibration") = py::none(), py::arg("gdb") = py::none())
        .def("run", &PyPanel::run, py::arg("seconds") = py::none(), py::arg("ticks") = py::none(),
             py::arg("until") = py::none(), R"(Runs the panel in virtual time, as fast as the host can.

seconds: virtual seconds to run; ticks: SysTick periods (10 ms each) to run;
until: a function's name or a code address at which to stop, before it
executes (a breakpoint). Give seconds or ticks, until, or both kinds.
Returns 'time' when the time ran out, 'until' when the breakpoint was
reached, 'halted' when an attached GDB stopped the panel first; the next
run goes on from there. Raises FatalError when the image
reaches a fatal state, KeyboardInterrupt on Ctrl-C (the panel stays usable).)")
        .def("press", &PyPanel::press, py::arg("x"), py::arg("y"),
             "Presses the touch screen at screen point (x, y), from now on; run() lets the image see it.")
        .def("move", &PyPanel::move, py::arg("x"), py::arg("y"), "Drags the pressed touch to (x, y).")
        .def("release", &PyPanel::release, "Lifts the touch (nothing when the screen is not pressed).")
        .def("tap", &PyPanel::tap, py::arg("x"), py::arg("y"), py::arg("ms") = 100,
             "Presses at (x, y), runs `ms` milliseconds, releases, and runs 20 ms more so that the image sees "
             "the release.")
        .def("screen", &PyPanel::screen, "The display as it is now, as a Screen.")
        .def("save_screenshot", &PyPanel::saveScreenshot, py::arg("path"), "Writes the display as a PNG file.")
        .def("matches", &PyPanel::matches, py::arg("reference_png"), py::arg("output_dir") = py::none(),
             R"(Compares the display with a reference PNG; the Match is true when every pixel is equal.

On a mismatch NAME.actual.png and NAME.diff.png are written into output_dir
(default: beside the reference). With PANEL_UPDATE_REFERENCES=1 in the
environment the reference is written from the display instead.)")
        .def("symbol", &PyPanel::symbol, py::arg("name"), "The image symbol `name` as a Symbol(address, size).")
        .def("function_at", &PyPanel::functionAt, py::arg("address"),
             "The name of the image function whose code holds `address`, or ''.")
        .def("read", &PyPanel::read, py::arg("address_or_name"), py::arg("size") = py::none(),
             "Reads `size` bytes of the panel's memory at an address or an image symbol (default: the "
             "symbol's size).")
        .def("write", &PyPanel::write, py::arg("address_or_name"), py::arg("data"),
             "Writes bytes into the panel's memory at an address or an image symbol (at most its size).")
        .def("read_u16_array", &PyPanel::readU16Array, py::arg("address_or_name"), py::arg("count") = py::none(),
             "Reads `count` little-endian 16-bit words (default: as many as the symbol holds) as a list of ints.")
        .def_property_readonly("image", [](const PyPanel& p) { return p.image(); }, "The image's path.")
        .def_property_readonly("gdb_port", &PyPanel::gdbPort, "The port the GDB stub listens on, or None.")
        .def_property_readonly("virtual_time", &PyPanel::virtualTime, "Virtual time in seconds since the panel was made.")
        .def_property_readonly("instructions", &PyPanel::instructions, "Instructions executed so far.")
        .def_property_readonly("led", &PyPanel::led, "True while the image has the panel LED on.")
        .def_property_readonly("beeps", &PyPanel::beeps, "Every beep so far, as Beep(time) in virtual seconds.")
        .def_property_readonly("serial_trace", &PyPanel::serialTrace,
                               "Every serial frame so far, as Frame(time, port, direction, data, note).")
        .def_property_readonly("service_calls", &PyPanel::serviceCalls,
                               "Calls of each resident firmware service so far: a dict of name to count.")
        .def_property_readonly("messages", &PyPanel::messages,
                               "What the resident firmware reported, e.g. a serial port that could not be opened.")
        .def("close", &PyPanel::close,
             "Ends the panel and frees its serial devices; further calls raise ValueError, and so does a run that "
             "another thread waits in.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](PyPanel& p, py::args) { p.close(); })
        .def("__repr__", &PyPanel::repr);
}
