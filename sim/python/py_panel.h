// panelsim.Panel: the emulated panel on a Session. Arguments are checked
// here, on the caller's thread; every call that touches the panel becomes a
// job on the session's thread, run with the interpreter lock released.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <elf.h>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/address.h"
#include "python/arguments.h"
#include "python/conversions.h"
#include "python/session.h"

namespace panelsim {

constexpr uint64_t kMaxAccess = 16 * 1024 * 1024;         // one read or write
constexpr double kMaxRunSeconds = 100.0 * 24 * 3600;      // one run's time limit
constexpr uint64_t kReleaseSettleNs = 2 * sim::kTickPeriodNs;  // a release reaching the image

// The interpreter lock given up while the panel works. Python ends a thread
// other than the main one that takes the lock back while the interpreter
// finalizes (a daemon thread at the program's end) by unwinding it from
// inside that call, which in a destructor aborts the process: such a thread
// waits for the exit instead. The main thread finalizes and goes on.
inline unsigned long g_mainThread = 0;  // its ident, taken at import

inline bool mustWaitForExit() { return _Py_IsFinalizing() != 0 && PyThread_get_thread_ident() != g_mainThread; }

class WithoutGil {
public:
    WithoutGil() : state_(PyEval_SaveThread()) {}
    ~WithoutGil()
    {
        while (mustWaitForExit()) std::this_thread::sleep_for(std::chrono::hours(1));
        PyEval_RestoreThread(state_);
    }
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

private:
    PyThreadState* state_;
};

class PyPanel {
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
        std::shared_ptr<sim::Session> s = session();
        WithoutGil release;
        return s->get([&] { return fn(*s); });
    }

public:
    PyPanel(py::object image, py::object com1, py::object com2, py::object com3, py::object com4, py::object flash,
            py::object touchCalibration, py::object gdbAddress)
    {
        std::optional<net::ListenAddress> gdbAt;
        if (!gdbAddress.is_none()) {
            const std::string text = nameArg(gdbAddress, "Panel(): gdb");
            std::string why;
            gdbAt = net::parseListenAddress(text, &why);
            if (!gdbAt) raise(PyExc_ValueError, "Panel(): gdb " + text + ": " + why);
        }
        sim::PanelOptions options;
        options.image = pathArg(image, "Panel(): image");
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
                session_->close();
                session_.reset();
                raise(PyExc_OSError, std::string("Panel(): gdb ") + e.what());
            }
        }
    }

    std::string run(py::object secondsArg, py::object ticksArg, py::object untilArg)
    {
        if (!secondsArg.is_none() && !ticksArg.is_none())
            raise(PyExc_ValueError, "run(): give seconds or ticks, not both");
        if (secondsArg.is_none() && ticksArg.is_none() && untilArg.is_none())
            raise(PyExc_ValueError, "run(): give seconds, ticks or until (or several)");
        std::optional<uint64_t> forNs;
        if (!secondsArg.is_none())
            forNs = static_cast<uint64_t>(std::llround(numberArg(secondsArg, "run(): seconds", kMaxRunSeconds) * 1e9));
        if (!ticksArg.is_none())
            forNs = static_cast<uint64_t>(intArg(ticksArg, "run(): ticks", 0,
                                                 static_cast<int64_t>(kMaxRunSeconds * 100))) *
                    sim::kTickPeriodNs;
        std::optional<uint32_t> breakAt;
        if (!untilArg.is_none()) breakAt = codeAddress(untilArg, "run(): until");
        return runFor(forNs, breakAt);
    }

    void press(py::object x, py::object y) { touch("press()", x, y, false); }
    void move(py::object x, py::object y) { touch("move()", x, y, true); }
    void release()
    {
        call([](sim::Session& s) {
            if (s.board().touch.touched()) s.touch().release();
            return 0;
        });
    }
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
        runFor(kReleaseSettleNs, std::nullopt);
    }

    Screen screen()
    {
        return call([](sim::Session& s) { return Screen{capture::imageOf(s.panel().screen())}; });
    }
    void saveScreenshot(py::object path) { screen().save(path); }
    void coverage(py::object path)
    {
        const std::string file = pathArg(path, "coverage(): path");
        const std::string name = std::filesystem::path(image_).stem().string();
        std::string why;
        call([&](sim::Session& s) {
            try {
                s.coverage().write(file, name);
            } catch (const coverage::Error& e) {
                why = e.what();
            }
            return 0;
        });
        if (!why.empty()) raise(PyExc_OSError, "coverage(): " + why);
    }
    Match matches(py::object reference, py::object outputDir)
    {
        const std::string file = pathArg(reference, "matches(): reference_png");
        std::string dir;
        if (auto d = optionalPathArg(outputDir, "matches(): output_dir")) {
            if (!std::filesystem::is_directory(*d)) raise(PyExc_ValueError, "matches(): output_dir " + *d + " is not a folder");
            dir = *d;
        }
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
            if (bytes.size() > s.size)
                raise(PyExc_ValueError, "write(): " + std::to_string(bytes.size()) + " bytes do not fit " + s.name +
                                            " (" + std::to_string(s.size) + " bytes)");
            address = addressOf(s);
        } else {
            address = static_cast<uint32_t>(intArg(where, "write(): address_or_name", 0, UINT32_MAX));
        }
        if (uint64_t(address) + bytes.size() > uint64_t(UINT32_MAX) + 1)
            raise(PyExc_ValueError, "write(): the data runs past the end of the address space");
        call([address, bytes = std::move(bytes)](sim::Session& s) {
            sim::Machine& m = s.panel().machine();
            std::vector<uint8_t> probe(bytes.size());
            if (!m.tryRead(address, probe.data(), probe.size())) throw outside("write()", address, bytes.size());
            // As a debugger writes: code already translated runs as written.
            m.debugWrite(address, bytes.data(), bytes.size());
            return 0;
        });
    }
    py::list readU16Array(py::object where, py::object count)
    {
        std::optional<size_t> length;
        if (!count.is_none())
            length = 2 * static_cast<size_t>(intArg(count, "read_u16_array(): count", 0, kMaxAccess / 2));
        const std::string raw = readBytes("read_u16_array()", "count", where, length);
        py::list values;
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
        const auto calls = call([](sim::Session& s) { return s.panel().resident().callsOf("hmi_Beep"); });
        py::list out;
        py::object beep = record("Beep");
        for (const sim::ServiceCall& c : calls) out.append(beep(seconds(c.timeNs)));
        return out;
    }
    py::list serialTrace()
    {
        return framesOf(call([](sim::Session& s) { return s.panel().serial().frames(); }));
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

    void close()
    {
        std::shared_ptr<sim::Session> s = std::move(session_);
        if (!s) return;
        WithoutGil release;
        // Also ends a run that another thread waits in, which holds the session too.
        s->close();
    }
    // ---- snapshots ----
    std::shared_ptr<const sim::Snapshot> snapshot()
    {
        return std::make_shared<const sim::Snapshot>(call([](sim::Session& s) {
            try {
                return s.panel().snapshot();
            } catch (const sim::Error& e) {
                // A stop at an address, or at a time that fell into a drain of the
                // queue or a service, is inside the image's code; the panel
                // idles again a few milliseconds later.
                throw StateError(std::string("snapshot(): ") + e.what() +
                                 "; run on a few milliseconds (run(seconds=0.005)) to where the panel idles");
            }
        }));
    }
    void restore(const std::shared_ptr<const sim::Snapshot>& state)
    {
        if (!state) raise(PyExc_TypeError, "restore(): snapshot must be a panelsim.Snapshot, not None");
        call([&](sim::Session& s) {
            try {
                s.panel().restore(*state);
            } catch (const sim::Error& e) {
                throw sim::Error(std::string("restore(): ") + e.what());
            }
            return 0;
        });
    }
    void loadState(py::object path)
    {
        const std::string file = pathArg(path, "load_state(): path");
        std::shared_ptr<const sim::Snapshot> state;
        try {
            WithoutGil release;
            state = std::make_shared<const sim::Snapshot>(sim::Snapshot::load(file));
        } catch (const sim::Error& e) {
            raise(PyExc_ValueError, std::string("load_state(): ") + e.what());
        }
        restore(state);
    }

    const std::string& image() const { return image_; }
    py::object gdbPort() const { return gdbPort_ ? py::object(py::int_(*gdbPort_)) : py::object(py::none()); }
    std::string repr() const
    {
        return "<panelsim.Panel " + image_ + (session_ ? "" : " (closed)") + ">";
    }

private:
    std::string runFor(std::optional<uint64_t> forNs, std::optional<uint32_t> breakAt)
    {
        std::shared_ptr<sim::Session> s = session();
        running_ = true;
        struct Done {
            bool& flag;
            ~Done() { flag = false; }
        } done{running_};
        std::optional<py::error_already_set> signal;
        sim::Session::Stop stop;
        {
            WithoutGil release;
            stop = s->run(forNs, breakAt, [&] {
                if (mustWaitForExit()) return true;
                py::gil_scoped_acquire gil;
                if (PyErr_CheckSignals() == 0) return false;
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

    void touch(const std::string& fn, py::object xArg, py::object yArg, bool drag)
    {
        const Screen shot = screen();
        const auto x = static_cast<int32_t>(intArg(xArg, fn + ": x", 0, shot.image.width - 1));
        const auto y = static_cast<int32_t>(intArg(yArg, fn + ": y", 0, shot.image.height - 1));
        call([&](sim::Session& s) {
            if (drag && !s.board().touch.touched()) throw StateError(fn + ": nothing presses the screen; press() first");
            try {
                s.touch().press(x, y);
            } catch (const std::invalid_argument& e) {
                throw std::invalid_argument(fn + ": " + e.what());
            }
            return 0;
        });
    }

    elf::Symbol lookup(const std::string& name, const std::string& fn)
    {
        auto s = call([&](sim::Session& session) { return session.panel().image().symbol(name); });
        if (!s) raise(PyExc_ValueError, fn + ": no symbol " + name + " in " + image_);
        return *s;
    }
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
        const std::vector<uint8_t> bytes = call([&fn, address, n = *length](sim::Session& s) {
            std::vector<uint8_t> out(n);
            if (!s.panel().machine().tryRead(address, out.data(), out.size())) throw outside(fn, address, n);
            return out;
        });
        return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

    static std::invalid_argument outside(const std::string& fn, uint32_t address, size_t length)
    {
        return std::invalid_argument(fn + ": " + sim::hex(address) + " + " + std::to_string(length) +
                                     " bytes is not all mapped memory");
    }

    std::optional<uint16_t> gdbPort_;
    std::string image_;
    std::shared_ptr<sim::Session> session_;
    bool running_ = false;
};

}  // namespace panelsim
