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
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/address.h"
#include "python/arguments.h"
#include "python/conversions.h"
#include "python/peers.h"
#include "python/screen_text.h"
#include "python/session.h"
#include "python/typed.h"

namespace panelsim {

// Gives a Python script control of one emulated panel. The constructors turn their arguments into
// stored options and start() builds a session from them; after that, methods convert their
// arguments, hand a job to the session through call(), and convert the result back once the
// interpreter lock is held again. Runs pass from runChecking() through runFor() to runOnce(),
// which blocks until the session stops, while runChecking() asks predicates and serves callbacks
// between those stretches. Touches, memory writes and restores also go through the journal, so
// that a recorded run can be repeated. session() guards the shared state: it refuses a closed
// panel and one that is inside a run.
constexpr uint64_t kMaxAccess = 16 * 1024 * 1024;         // one read or write
// 100 days are 8,640,000 s, or 8.64e15 ns. That is below 2^53, about 9.007e15, so a double still
// holds whole nanoseconds exactly when run() multiplies seconds by 1e9, and the sum with the
// current time stays far from the end of uint64_t.
constexpr double kMaxRunSeconds = 100.0 * 24 * 3600;      // one run's time limit
constexpr uint64_t kReleaseSettleNs = 2 * sim::kTickPeriodNs;  // a release reaching the image

// The interpreter lock given up while the panel works. Python ends a thread
// other than the main one that takes the lock back while the interpreter
// finalizes (a daemon thread at the program's end) by unwinding it from
// inside that call, which in a destructor aborts the process: such a thread
// waits for the exit instead. The main thread finalizes and goes on.
inline unsigned long g_mainThread = 0;  // its ident, taken at import

// Needs no interpreter lock, which is the point: it is asked just before the lock is taken, in the
// guard's destructor and in the poll of runOnce().
inline bool mustWaitForExit() { return _Py_IsFinalizing() != 0 && PyThread_get_thread_ident() != g_mainThread; }

// Scope guard, to be made by a thread that holds the lock. Inside its scope no Python object may
// be touched and no Python error raised, so jobs return plain C++ values or throw C++ exceptions.
// Where the guard sits inside a try block, unwinding destroys it first, and the handler can raise
// Python errors again.
class WithoutGil {
public:
    // Saves this thread's Python state, which the destructor must restore on the same thread. A
    // guard is therefore a local variable and is not handed to another thread.
    WithoutGil() : state_(PyEval_SaveThread()) {}
    ~WithoutGil()
    {
        while (mustWaitForExit()) std::this_thread::sleep_for(std::chrono::hours(1));
        // Blocks until the lock is free. It also runs while an exception passes through, so code
        // after the scope can count on the lock whether the work succeeded or failed.
        PyEval_RestoreThread(state_);
    }
    // A copy would restore the same thread state a second time.
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

private:
    PyThreadState* state_;
};

// An input that the script makes, told to the journal (when the panel has
// one) right after it is made; on the panel's thread. On a replay that
// follows its record, the input takes it off the record (the journal goes
// live), which the caller warns of.
class Input {
public:
    // Notes whether the journal is replaying before it is told of the input, because telling it
    // may switch it to live. journal_ is declared before following_ and so is already set when the
    // second initializer reads it.
    explicit Input(sim::Session& s) : journal_(s.panel().journal()), following_(journal_ && journal_->replaying()) {}
    // Null when the panel has no journal, so callers test the object as a bool before they use the
    // arrow.
    sim::Journal* operator->() const { return journal_; }
    explicit operator bool() const { return journal_ != nullptr; }
    // True when the journal was replaying at construction and is not any more. Without a journal
    // following_ is false, and the null pointer is not followed.
    bool tookOffRecord() const { return following_ && !journal_->replaying(); }

private:
    sim::Journal* journal_;
    bool following_;
};

// Holds what has to outlive a session: options, peers, callbacks, watchpoints and a replay's
// record, from which reset() builds the next session. Its Python members must be changed and
// destroyed with the interpreter lock held. recordStart_ is also written from jobs on the panel's
// thread, which is in order because the calling thread is waiting for the job at that time.
class PyPanel {
    // Returns a counted copy rather than a reference: when another thread calls close() while this
    // one has given up the lock, the session stays alive until the caller is done with it.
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
        // Fetched before the lock is released, since session() may raise a Python error.
        std::shared_ptr<sim::Session> s = session();
        WithoutGil release;
        // The caller waits here for the result, so a job may capture the caller's locals by
        // reference, as many below do. What the job throws comes out of this line, and the
        // callers' handlers for sim and debuginfo errors rely on that.
        return s->get([&] { return fn(*s); });
    }

    // The arguments that a panel and a replay share.
    void configure(const std::string& fn, py::object image, py::object touchCalibration, py::object gdbAddress,
                   py::object responseTimeout, py::object byteTimeout)
    {
        // The address is parsed now, so that a bad one fails before any session exists; start()
        // opens the port later, when there is a panel to serve.
        if (!gdbAddress.is_none()) {
            const std::string text = nameArg(gdbAddress, fn + ": gdb");
            std::string why;
            gdbAt_ = net::parseListenAddress(text, &why);
            if (!gdbAt_) raise(PyExc_ValueError, fn + ": gdb " + text + ": " + why);
        }
        options_.image = pathArg(image, fn + ": image");
        checkFile(fn + ": image", options_.image);
        // None keeps the default already in the options. Otherwise whole milliseconds from 1 to
        // 600000 (ten minutes) become nanoseconds: 50 gives 50,000,000.
        const auto timeoutArg = [](py::object ms, const std::string& what, uint64_t fallback) {
            if (ms.is_none()) return fallback;
            return static_cast<uint64_t>(intArg(ms, what, 1, 600000)) * sim::kNsPerMs;
        };
        options_.responseTimeoutNs = timeoutArg(responseTimeout, fn + ": response_timeout", options_.responseTimeoutNs);
        options_.byteTimeoutNs = timeoutArg(byteTimeout, fn + ": byte_timeout", options_.byteTimeoutNs);
        calibration_ = calibrationArg(touchCalibration);
        image_ = options_.image;
    }
    // Checked ahead of the session so that the message names the argument at fault. The Python
    // error is FileNotFoundError in each case, also for a directory; the text after the path tells
    // the cases apart.
    static void checkFile(const std::string& what, const std::string& path)
    {
        if (std::filesystem::is_regular_file(path)) return;
        const char* why = std::filesystem::is_directory(path) ? "a directory, not a file"
                          : std::filesystem::exists(path)     ? "not a regular file"
                                                              : "no such file";
        raise(PyExc_FileNotFoundError, what + " " + path + ": " + why);
    }

public:
    PyPanel(py::object image, py::object com1, py::object com2, py::object com3, py::object com4, py::object flash,
            py::object touchCalibration, py::object gdbAddress, py::object responseTimeout, py::object byteTimeout,
            py::object recordArg)
    {
        configure("Panel()", image, touchCalibration, gdbAddress, responseTimeout, byteTimeout);
        // How the panel was made, for the record's header.
        std::string line = "panelsim Panel(" + image_;
        // Indexed from 0 while the ports count from 1, hence port - 1 below. Each argument is
        // tried as a ModbusSlave, then as a callable, then as a device path; one that is none of
        // these and gives no path leaves its port out of the options and out of the header line.
        const py::object com[] = {com1, com2, com3, com4};
        for (unsigned port = 1; port <= 4; ++port) {
            const std::string what = "Panel(): com" + std::to_string(port);
            const std::string named = ", com" + std::to_string(port) + "=";
            const py::object& given = com[port - 1];
            if (py::isinstance<ModbusSlave>(given)) {
                // Shares the model instead of copying it, so one ModbusSlave given for two ports
                // puts the same model behind both.
                options_.peers[port] = given.cast<const ModbusSlave&>().model;
                slaves_[port] = given;
                line += named + "ModbusSlave";
            } else if (PyCallable_Check(given.ptr()) != 0) {
                auto peer = std::make_shared<CallablePeer>(given, what);
                // The peer is kept twice: here by its own type, for onError() and raiseError(),
                // and in the options through the serial interface the panel talks to. Both survive
                // a reset, so the next session gets the same peer object.
                peers_.push_back(peer);
                options_.peers[port] = peer;
                line += named + "a callable";
            } else if (auto device = optionalPathArg(given, what)) {
                checkDevice(what, *device);
                options_.serial[port] = *device;
                line += named + *device;
            }
        }
        if (auto file = optionalPathArg(flash, "Panel(): flash")) {
            // To the panel an empty name is no file: the flash would silently not be kept.
            if (file->empty())
                raise(PyExc_ValueError, "Panel(): flash is empty; give None to keep the user flash in memory");
            options_.flashFile = *file;
            line += ", flash=" + *file;
        }
        // The option already holds nanoseconds, so it is divided back to the milliseconds the
        // script gave. Timeouts left at None are not named in the header.
        if (!responseTimeout.is_none()) line += ", response_timeout=" + std::to_string(options_.responseTimeoutNs / sim::kNsPerMs);
        if (!byteTimeout.is_none()) line += ", byte_timeout=" + std::to_string(options_.byteTimeoutNs / sim::kNsPerMs);
        if (auto file = optionalPathArg(recordArg, "Panel(): record")) {
            if (file->empty()) raise(PyExc_ValueError, "Panel(): record is empty; give None to record nothing");
            if (std::filesystem::is_directory(*file))
                raise(PyExc_ValueError, "Panel(): record " + *file + " is a directory, not a file");
            recording_.path = *file;
            // Completes the header, for example: panelsim Panel(app.elf, com1=ModbusSlave,
            // response_timeout=50, record=run.rec).
            recording_.options = line + ", record=" + *file + ")";
            // A second copy with another meaning: recording_.path is non-empty just while this
            // panel records, whereas recordPath_ names the record in messages for a recording and
            // for a replay.
            recordPath_ = *file;
        }
        start("Panel()");
    }

    // panelsim.replay(): a panel that runs the record at `path` again.
    struct ReplayOf {};
    // The empty tag type selects this constructor. It leaves recording_.path empty, so a replay is
    // not recorded in turn, and it sets up no serial ports, flash file or peers.
    PyPanel(ReplayOf, py::object path, py::object image, py::object touchCalibration, py::object gdbAddress,
            py::object responseTimeout, py::object byteTimeout)
    {
        const std::string file = pathArg(path, "replay(): path");
        checkFile("replay(): path", file);
        configure("replay()", image, touchCalibration, gdbAddress, responseTimeout, byteTimeout);
        sim::Record record;
        try {
            // Reading the file needs no Python, so other threads may go on meanwhile. The guard
            // lies inside the try block so that the handler has the lock when it raises.
            WithoutGil release;
            record = sim::Record::load(file);
        } catch (const sim::Error& e) {
            raise(PyExc_ValueError, std::string("replay(): ") + e.what());
        }
        // PyErr_WarnEx returns non-zero when the script's warning filter turns the warning into an
        // exception. The Python error is then already set and must be thrown on; the constructor
        // ends before any session is made.
        if (!record.warning.empty() &&
            PyErr_WarnEx(PyExc_UserWarning, ("replay(): " + file + ": " + record.warning).c_str(), 1) != 0)
            throw py::error_already_set();
        // Moved into a shared constant record, which reset() replays again and whose entries
        // nextRestore() and runTimeToEnd() read. The warning is read above, before the move
        // empties it.
        recording_.replay = std::make_shared<const sim::Record>(std::move(record));
        recordPath_ = file;
        start("replay()");
    }

    // Seconds and ticks both set the length of the run, so they exclude each other; until may be
    // added to either. A callable until is a predicate, anything else a code address. The answer
    // names what ended the run: time, until, end, halted, break, watch or interrupted.
    std::string run(py::object secondsArg, py::object ticksArg, py::object untilArg)
    {
        if (!secondsArg.is_none() && !ticksArg.is_none())
            raise(PyExc_ValueError, "run(): give seconds or ticks, not both");
        if (secondsArg.is_none() && ticksArg.is_none() && untilArg.is_none()) {
            if (!recording_.replay)
                raise(PyExc_ValueError, "run(): give seconds, ticks or until (or several)");
            // A replay runs to its record's end.
            const uint64_t left = runTimeToEnd();
            // Nothing is left to replay, so the panel is not run at all. After a run, a plain time
            // stop is renamed to end, since here the time limit is the record's length; other
            // stops keep their names.
            if (left == 0) return "end";
            const std::string stop = runChecking(left, std::nullopt, py::none());
            return stop == "time" ? "end" : stop;
        }
        std::optional<uint64_t> forNs;
        // Rounded to the nearest nanosecond rather than cut off, since most decimal fractions have
        // no exact double. 0.005 s becomes 5,000,000 ns.
        if (!secondsArg.is_none())
            forNs = static_cast<uint64_t>(std::llround(numberArg(secondsArg, "run(): seconds", kMaxRunSeconds) * 1e9));
        // The upper limit is 8,640,000 times 100, or 864,000,000 ticks. The product with the tick
        // period is taken in 64 bits.
        if (!ticksArg.is_none())
            forNs = static_cast<uint64_t>(intArg(ticksArg, "run(): ticks", 0,
                                                 static_cast<int64_t>(kMaxRunSeconds * 100))) *
                    sim::kTickPeriodNs;
        std::optional<uint32_t> breakAt;
        py::object predicate = py::none();
        if (!untilArg.is_none() && PyCallable_Check(untilArg.ptr()) != 0) {
            predicate = untilArg;
        } else if (!untilArg.is_none()) {
            breakAt = codeAddress(untilArg, "run(): until");
        }
        return runChecking(forNs, breakAt, predicate);
    }

    void press(py::object x, py::object y) { touch("press()", x, y, false); }
    void move(py::object x, py::object y) { touch("move()", x, y, true); }
    void release()
    {
        // With no finger down this does nothing and returns false, so a second release() is
        // harmless and leaves no journal entry. Otherwise the screen is released first and the
        // journal told after, unless the release went into the record's start.
        warnIfLeft("release()", call([this](sim::Session& s) {
            if (!s.board().touch.touched()) return false;
            s.touch().release();
            Input input(s);
            if (input && !intoRecordStart(s, input)) input->touched(false, 0, 0);
            return input.tookOffRecord();
        }));
    }
    void tap(py::object x, py::object y, py::object ms)
    {
        // Milliseconds here, so the factor below is 1e6: a hold of 50 becomes 50,000,000 ns of
        // virtual time.
        const double held = numberArg(ms, "tap(): ms", kMaxRunSeconds * 1000);
        touch("tap()", x, y, false);
        try {
            // Uses runFor() and not runChecking(), so no predicate or callback is served while the
            // finger is held.
            runFor(static_cast<uint64_t>(std::llround(held * 1e6)), std::nullopt);
        } catch (...) {
            // A tap that Ctrl-C or a fatal state cut short lifts the finger all the same.
            if (session_) release();
            throw;
        }
        release();
        // Gives the image two tick periods to notice that the finger is up, so that a following
        // tap is seen as a new press and not as the same one held on.
        runFor(kReleaseSettleNs, std::nullopt);
    }

    Screen screen()
    {
        // The picture is taken in one job. font() queues a job of its own on first use, so it is
        // asked for after this one has returned and not from inside it.
        Screen shot = call([](sim::Session& s) { return Screen{capture::imageOf(s.panel().screen())}; });
        shot.font = font();
        return shot;
    }
    void saveScreenshot(py::object path) { screen().save(path); }
    void coverage(py::object path)
    {
        const std::string file = pathArg(path, "coverage(): path");
        // The file name without folder and last extension: build/app.elf is reported as app.
        const std::string name = std::filesystem::path(image_).stem().string();
        // Carries the message out of the job, which runs without the interpreter lock and cannot
        // raise a Python error itself. Empty means that the file was written. The zero the job
        // returns has no meaning.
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
    Match matches(py::object reference, py::object outputDir, py::object region)
    {
        const std::string file = pathArg(reference, "matches(): reference_png");
        std::string dir;
        if (auto d = optionalPathArg(outputDir, "matches(): output_dir")) {
            if (!std::filesystem::is_directory(*d)) raise(PyExc_ValueError, "matches(): output_dir " + *d + " is not a folder");
            dir = *d;
        }
        Screen shot = screen();
        // The crop works on the copy already taken, as does the comparison below. Both run on the
        // caller's thread and do not occupy the panel's.
        if (!region.is_none()) shot = shot.crop(region, "matches(): region");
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
        // Left empty when no size is given: readBytes() then takes the symbol's own size, or
        // refuses when the place is a plain address.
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
            // Data shorter than the symbol is accepted and changes its first bytes; longer data is
            // refused, so that a write by name cannot spill into the neighbouring variable.
            const elf::Symbol s = lookup(where.cast<std::string>(), "write()");
            if (bytes.size() > s.size)
                raise(PyExc_ValueError, "write(): " + std::to_string(bytes.size()) + " bytes do not fit " + s.name +
                                            " (" + std::to_string(s.size) + " bytes)");
            address = addressOf(s);
        } else {
            address = static_cast<uint32_t>(intArg(where, "write(): address_or_name", 0, UINT32_MAX));
        }
        // Added in 64 bits, since a 32-bit sum would wrap to a small number and pass. Sixteen
        // bytes at 0xFFFFFFF0 end exactly at 0x100000000 and are allowed; seventeen are refused.
        if (uint64_t(address) + bytes.size() > uint64_t(UINT32_MAX) + 1)
            raise(PyExc_ValueError, "write(): the data runs past the end of the address space");
        warnIfLeft("write()", call([this, address, bytes = std::move(bytes)](sim::Session& s) {
            sim::Machine& m = s.panel().machine();
            // The whole range is read once before anything is written. A range that is partly
            // unmapped thus throws with memory unchanged, instead of stopping halfway through the
            // write.
            std::vector<uint8_t> probe(bytes.size());
            if (!m.tryRead(address, probe.data(), probe.size())) throw outside("write()", address, bytes.size());
            // As a debugger writes: code already translated runs as written.
            m.debugWrite(address, bytes.data(), bytes.size());
            Input input(s);
            if (input && !intoRecordStart(s, input)) input->wrote(address, bytes);
            return input.tookOffRecord();
        }));
    }
    py::list readU16Array(py::object where, py::object count)
    {
        std::optional<size_t> length;
        // Counts elements and not bytes: a count of 3 reads 6 bytes. The limit is halved to keep
        // the same largest access.
        if (!count.is_none())
            length = 2 * static_cast<size_t>(intArg(count, "read_u16_array(): count", 0, kMaxAccess / 2));
        const std::string raw = readBytes("read_u16_array()", "count", where, length);
        py::list values;
        // Low byte first: the bytes 0x34 0x12 give 0x1234, or 4660. The casts to uint8_t keep a
        // signed char from spreading its sign bit into the result. When a symbol has an odd size,
        // its last byte has no partner and is left out.
        for (size_t i = 0; i + 1 < raw.size(); i += 2)
            values.append(uint16_t(uint8_t(raw[i]) | uint8_t(raw[i + 1]) << 8));
        return values;
    }

    // ---- the image's variables by type, its widgets and queue ----
    py::object var(py::object name)
    {
        const std::string n = nameArg(name, "var(): name");
        return toPython(inspected("var()", [&n](debuginfo::PanelInspection& i) { return i.variable(n); }));
    }
    void setVar(py::object name, py::object value)
    {
        const std::string n = nameArg(name, "set_var(): name");
        // Converted before the job starts, because reading a Python value needs the lock that the
        // job runs without.
        const debuginfo::Value v = fromPython(value, "set_var(): value");
        try {
            warnIfLeft("set_var()", call([&](sim::Session& s) {
                debuginfo::PanelInspection& i = s.inspection();
                i.setVariable(n, v);
                // One write of the whole variable, as it now is: of two inputs
                // at one point, a replay can make the second an instruction late.
                Input input(s);
                if (input && !intoRecordStart(s, input)) {
                    // The journal gets the address and the bytes read back after the change, not
                    // the Python value, so that the change can be repeated as a plain memory
                    // write.
                    const debuginfo::Variable var = i.info().require(n);
                    std::vector<uint8_t> bytes(var.type->size);
                    if (s.panel().machine().tryRead(var.address, bytes.data(), bytes.size()))
                        input->wrote(var.address, bytes);
                }
                return input.tookOffRecord();
            }));
        } catch (const debuginfo::Error& e) {
            raise(PyExc_ValueError, std::string("set_var(): ") + e.what());
        }
    }
    py::object widgets()
    {
        return toPython(inspected("widgets()", [](debuginfo::PanelInspection& i) { return i.widgets(); }));
    }
    py::object queue()
    {
        return toPython(inspected("queue()", [](debuginfo::PanelInspection& i) { return i.queue(); }));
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
        // The calls are copied out in a job and the Python objects built afterwards under the
        // lock. The other getters that return Python lists are split in the same way.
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
        // Splits at newlines. A newline at the very end adds no empty line, while empty lines in
        // between are kept: "a", an empty line and "b" give three entries.
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    void close()
    {
        // Does not go through session(), which would refuse during a run. Moving the pointer out
        // closes the panel to later calls at once and makes a second close() return on the next
        // line.
        std::shared_ptr<sim::Session> s = std::move(session_);
        if (!s) return;
        // The panel's thread may itself want the lock, to finish a callable peer's exchange;
        // holding it here could leave the two threads waiting for each other.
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
        // A None from Python arrives as a null pointer, which must be caught before the job reads
        // through it.
        if (!state) raise(PyExc_TypeError, "restore(): snapshot must be a panelsim.Snapshot, not None");
        // Through the journal where there is one: it keeps the restore.
        const auto restored = [&](sim::Panel& panel, sim::Journal* journal) {
            try {
                if (journal != nullptr) journal->restore(*state);
                else panel.restore(*state);
            } catch (const sim::Error& e) {
                throw sim::Error(std::string("restore(): ") + e.what());
            }
        };
        warnIfLeft("restore()", call([&](sim::Session& s) {
            sim::Panel& panel = s.panel();
            Input input(s);
            // Three cases restore without further conditions: no journal, a replay in progress,
            // and a journal that is not writing a record. In the last two the restore still goes
            // through the journal. What follows applies to a recording, where the image and the
            // rest state are checked before anything is changed.
            if (!input || input->replaying() || recording_.path.empty()) {
                restored(panel, input ? input.operator->() : nullptr);
                return input.tookOffRecord();
            }
            // A replay makes a restore where the panel idles, where the run
            // was before it: a recorded one is refused elsewhere.
            if (state->imageHash() != panel.imageHash())
                throw sim::Error("restore(): the state belongs to another image, not to " + panel.image().path());
            // An empty answer means that the panel is at rest; otherwise the text becomes part of
            // the message.
            if (const std::string why = panel.machine().whyNotAtRest(); !why.empty())
                throw StateError("restore(): a recorded restore is made at rest, and the panel is not: " + why +
                                 "; run on a few milliseconds (run(seconds=0.005)) to where the panel idles");
            // Asked before the restore, which would change the time and instruction count compared
            // there. The journal is passed over here, and the record begins again after the
            // restore, so that it starts from the restored state.
            if (nothingRecorded(s, input)) {
                restored(panel, nullptr);
                beginRecordAgain(s, input);
                return false;
            }
            restored(panel, input.operator->());
            return false;
        }));
    }
    void loadState(py::object path)
    {
        const std::string file = pathArg(path, "load_state(): path");
        std::shared_ptr<const sim::Snapshot> state;
        try {
            WithoutGil release;
            // Loaded on the caller's thread, without a job, so a bad file is reported before the
            // panel is touched. Whether the state fits this panel is left to restore().
            state = std::make_shared<const sim::Snapshot>(sim::Snapshot::load(file));
        } catch (const sim::Error& e) {
            raise(PyExc_ValueError, std::string("load_state(): ") + e.what());
        }
        restore(state);
    }

    const std::string& image() const { return image_; }
    // ---- record and replay ----
    py::object recordPath() const { return optionalText(recordPath_); }
    // Answers from a stored number and so also works when the panel is closed, unlike the two
    // methods after it.
    py::object recordEnd() const { return recording_.replay ? py::object(py::float_(seconds(recordEndNs_))) : py::object(py::none()); }
    py::object divergence()
    {
        return optionalText(call([](sim::Session& s) {
            const sim::Journal* journal = s.journal();
            return journal != nullptr ? journal->divergence() : std::string();
        }));
    }
    bool replaying()
    {
        // False without a journal, and also once an input has taken a replay off its record.
        return call([](sim::Session& s) { return s.journal() != nullptr && s.journal()->replaying(); });
    }
    py::object gdbPort() const { return gdbPort_ ? py::object(py::int_(*gdbPort_)) : py::object(py::none()); }
    std::string repr() const
    {
        // Uses kept fields and no job, so it can be printed during a run or after close(): for
        // example <panelsim.Panel app.elf, recording to run.rec (closed)>.
        std::string what = image_;
        if (recording_.replay) what += ", replaying " + recordPath_;
        else if (!recording_.path.empty()) what += ", recording to " + recordPath_;
        return "<panelsim.Panel " + what + (session_ ? "" : " (closed)") + ">";
    }

private:
    // Turns an error of the inspection into a ValueError that begins with the Python method's
    // name. The job returns a debuginfo::Value, a C++ value made without the lock, which the
    // caller converts to Python afterwards.
    template <class F>
    debuginfo::Value inspected(const std::string& fn, F job)
    {
        try {
            return call([&](sim::Session& s) { return job(s.inspection()); });
        } catch (const debuginfo::Error& e) {
            raise(PyExc_ValueError, fn + ": " + e.what());
        }
    }

    // A replayed restore moves the panel's time while it runs, and the run
    // control keeps a run's end as a point of virtual time: a replay's run
    // for a time is cut where each restore comes, so that it runs on after
    // the restore for what is left of its time, as the recorded runs did.
    std::string runFor(std::optional<uint64_t> forNs, std::optional<uint32_t> breakAt)
    {
        // Only a timed run of a replay needs cutting; others go straight through.
        if (!forNs || !recording_.replay) return runOnce(forNs, breakAt);
        uint64_t left = *forNs;
        for (;;) {
            const std::optional<uint64_t> restoreIn = nextRestore(left);
            if (!restoreIn) return left == 0 ? "time" : runOnce(left, breakAt);
            // For 100 ms with a restore 30 ms ahead, this runs 30 ms and then asks again with 70
            // ms left, whatever time the restore has set. The distance is above zero and at most
            // what is left, so the loop advances and the subtraction cannot wrap. Any stop but
            // time ends the whole run.
            const std::string stop = runOnce(*restoreIn, breakAt);
            if (stop != "time") return stop;
            left -= *restoreIn;
        }
    }

    // The time a replay runs from here to its record's end: to each restore
    // still to come, and on from the state it restores.
    uint64_t runTimeToEnd()
    {
        return call([&](sim::Session& s) -> uint64_t {
            const sim::Journal* journal = s.journal();
            // Follows the record as the clock will: to each restore, then on from the time it
            // sets. From 0 s, with a restore at 5 s back to a state of 2 s and an end at 6 s, that
            // is 5 + 4 = 9 s to run, more than the end time suggests.
            uint64_t at = s.panel().machine().now();
            uint64_t total = 0;
            const std::vector<sim::JournalEntry>& entries = recording_.replay->entries;
            // Starts at the next entry to be replayed. Once the replay has gone live no entry
            // counts, and just the distance to the end time remains.
            for (size_t i = journal->replaying() ? journal->position() : entries.size(); i < entries.size(); ++i) {
                const sim::JournalEntry& e = entries[i];
                // A restore's entry opens with the snapshot's image hash and time.
                if (e.kind != sim::JournalEntry::Kind::Restore || e.timeNs < at || e.data.size() < 16) continue;
                uint64_t restored = 0;
                // Bytes 8 to 15 hold the time, lowest byte first, so they are gathered from the
                // last one down: 00 01 followed by six zeros gives 256. The size test above makes
                // sure that these bytes are there.
                for (int b = 7; b >= 0; --b) restored = restored << 8 | e.data[8 + static_cast<size_t>(b)];
                total += e.timeNs - at;
                at = restored;
            }
            return at < recordEndNs_ ? total + (recordEndNs_ - at) : total;
        });
    }

    // On the panel's thread: the record has begun and holds nothing yet.
    bool nothingRecorded(sim::Session& s, const Input& input) const
    {
        const sim::Machine& m = s.panel().machine();
        // The entry count, time and instruction count must all still equal those noted by
        // startOf(), and the machine must be at rest. The input must have a journal, since this
        // follows its pointer; callers test that first.
        return !recording_.path.empty() && !input->replaying() && input->size() == recordStart_.entries &&
               m.now() == recordStart_.timeNs && m.instructions() == recordStart_.instructions && m.atRest();
    }

    // An input made before the record's first run goes into the record's
    // start instead: a replay makes an input at its very start an
    // instruction late. On the panel's thread, after the input is made;
    // false when the journal is to be told of it.
    bool intoRecordStart(sim::Session& s, const Input& input)
    {
        if (!nothingRecorded(s, input)) return false;
        // The input is already in the panel's state here, so a record begun now contains it. That
        // is why callers make the input before they ask, and why they must not tell the journal of
        // it as well.
        beginRecordAgain(s, input);
        return true;
    }
    void beginRecordAgain(sim::Session& s, const Input& input)
    {
        // The running record is ended before the same path is opened for the new one, with the
        // same header text.
        input->ended("begun again after an input at its start");
        try {
            input->recordTo(recording_.path, recording_.options);
        } catch (const sim::Error& e) {
            // A C++ exception, since this runs on the panel's thread without the interpreter lock.
            throw OsError(std::string("record ") + e.what());
        }
        // Noted anew because the journal's entry count may have changed. Several inputs before the
        // first run can then each go into the start in turn.
        recordStart_ = startOf(s);
    }

    // Called on the script's thread with what the job returned. The input has already been made by
    // then, and it stays made even when a warning filter turns the warning into an exception.
    void warnIfLeft(const std::string& fn, bool left)
    {
        if (!left) return;
        const std::string text = fn + ": an input from the script: the replay of " + recordPath_ +
                                 " leaves its record here and runs on live, without serial peers";
        if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) throw py::error_already_set();
    }

    // How far off the replay's next restore is, when it comes within `withinNs`.
    std::optional<uint64_t> nextRestore(uint64_t withinNs)
    {
        return call([&](sim::Session& s) -> std::optional<uint64_t> {
            const sim::Journal* journal = s.journal();
            if (journal == nullptr || !journal->replaying()) return std::nullopt;
            const uint64_t now = s.panel().machine().now();
            const std::vector<sim::JournalEntry>& entries = recording_.replay->entries;
            // Looks at the first restore still to come and no further: times after it count from
            // the state it brings back and cannot be compared with the present clock. With now at
            // 20 ms and a window of 50 ms, a restore at 70 ms is found and one at 71 ms is not.
            for (size_t i = journal->position(); i < entries.size(); ++i) {
                if (entries[i].kind != sim::JournalEntry::Kind::Restore) continue;
                // Made where the panel stood still before it, at the end of a run.
                if (entries[i].timeNs <= now || entries[i].timeNs - now > withinNs) return std::nullopt;
                return entries[i].timeNs - now;
            }
            return std::nullopt;
        });
    }

    std::string runOnce(std::optional<uint64_t> forNs, std::optional<uint32_t> breakAt)
    {
        // Must come before the flag is set, as session() refuses once it is.
        std::shared_ptr<sim::Session> s = session();
        running_ = true;
        // Clears the flag on every way out, exceptions included; otherwise the panel would stay
        // busy for good. The guard that gives up the lock lives in an inner scope, so the flag
        // changes with the lock held.
        struct Done {
            bool& flag;
            ~Done() { flag = false; }
        } done{running_};
        // Both problems are carried out of the unlocked scope in these variables and raised after
        // it, when the lock is back.
        std::optional<py::error_already_set> signal;
        std::optional<std::string> diverged;
        sim::Session::Stop stop = sim::Session::Stop::Interrupted;
        {
            WithoutGil release;
            try {
                // The session asks this while the run lasts; true ends the run. The exit test
                // comes first, because taking the lock in a finalizing interpreter would unwind
                // the thread.
                stop = s->run(forNs, breakAt, [&] {
                    if (mustWaitForExit()) return true;
                    py::gil_scoped_acquire gil;
                    if (PyErr_CheckSignals() == 0) return false;
                    // Takes over the pending Python error, such as KeyboardInterrupt, which is
                    // then thrown below on the script's thread.
                    signal.emplace();
                    return true;
                });
            } catch (const sim::Diverged& e) {
                diverged = e.what();
            }
        }
        if (diverged) raiseDivergence(recordPath_, *diverged);
        if (signal) throw *signal;
        // Asked before the stop is interpreted: a failed callable pauses the run, and the script
        // should see its exception rather than just interrupted. The first peer with an error
        // throws; another peer's error waits for a later run.
        for (const auto& peer : peers_) peer->raiseError();
        switch (stop) {
        case sim::Session::Stop::Time: return "time";
        // The address given to this run. Stops at the callbacks' breakpoints and watchpoints come
        // as halted, and runChecking() sorts them out.
        case sim::Session::Stop::Breakpoint: return "until";
        case sim::Session::Stop::Halted: return "halted";  // by an attached GDB
        case sim::Session::Stop::Interrupted: break;
        }
        return "interrupted";
    }

    void touch(const std::string& fn, py::object xArg, py::object yArg, bool drag)
    {
        // Limits are inclusive, hence the minus one: a screen 320 wide takes 0 to 319. The size
        // was noted in start(), so a bad coordinate fails without a job.
        const auto x = static_cast<int32_t>(intArg(xArg, fn + ": x", 0, width_ - 1));
        const auto y = static_cast<int32_t>(intArg(yArg, fn + ": y", 0, height_ - 1));
        warnIfLeft(fn, call([&](sim::Session& s) {
            // Tested inside the job, next to the press, so that nothing can lift the finger in
            // between.
            if (drag && !s.board().touch.touched()) throw StateError(fn + ": nothing presses the screen; press() first");
            try {
                s.touch().press(x, y);
            } catch (const std::invalid_argument& e) {
                throw std::invalid_argument(fn + ": " + e.what());
            }
            // Reached after the press has been accepted, so a refused one is not written to the
            // journal.
            Input input(s);
            if (input && !intoRecordStart(s, input)) input->touched(true, x, y);
            return input.tookOffRecord();
        }));
    }

    elf::Symbol lookup(const std::string& name, const std::string& fn)
    {
        auto s = call([&](sim::Session& session) { return session.panel().image().symbol(name); });
        if (!s) raise(PyExc_ValueError, fn + ": no symbol " + name + " in " + image_);
        return *s;
    }
    // Bit 0 of a function symbol's value is not part of the instruction's address and is cleared:
    // 0x1235 becomes 0x1234. Data may truly lie at an odd address, so other symbols keep their
    // value.
    static uint32_t addressOf(const elf::Symbol& s) { return s.type == STT_FUNC ? s.value & ~1u : s.value; }

    uint32_t codeAddress(py::object where, const std::string& what)
    {
        if (py::isinstance<py::str>(where)) {
            const elf::Symbol s = lookup(where.cast<std::string>(), what);
            if (s.type != STT_FUNC) raise(PyExc_ValueError, what + ": " + s.name + " is not a function");
            return addressOf(s);
        }
        // Python's bool is a subclass of int, so without the second test True would pass as
        // address 1.
        if (!PyLong_Check(where.ptr()) || PyBool_Check(where.ptr()))
            raise(PyExc_TypeError, what + " must be a symbol name or an address, not " + typeName(where));
        const uint32_t address = static_cast<uint32_t>(intArg(where, what, 0, UINT32_MAX)) & ~1u;
        const bool inCode = call([address](sim::Session& s) {
            // Accepts an address inside a loaded segment that begins in the code region.
            // Differences are compared instead of end addresses, so a segment near the top of the
            // address space cannot wrap: for one at 0x1000 with size 0x100, 0x10FE passes and
            // 0x1100 does not.
            for (const elf::Segment& seg : s.panel().image().segments())
                if (seg.type == PT_LOAD && seg.virtualAddress >= sim::kCodeBase &&
                    seg.virtualAddress - sim::kCodeBase < sim::kCodeSize && address >= seg.virtualAddress &&
                    address - seg.virtualAddress < seg.memorySize)
                    return true;
            return false;
        });
        if (!inCode) raise(PyExc_ValueError, what + ": " + sim::hex(address) + " lies outside the image's code");
        return address;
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
            // The symbol's size is the default and also the limit, so a read by name cannot run on
            // into what follows it. A plain address has no size to fall back on, hence the error
            // further down.
            if (!length) length = s.size;
            if (*length > s.size)
                raise(PyExc_ValueError, fn + ": " + std::to_string(*length) + " bytes run past the end of " + s.name +
                                            " (" + std::to_string(s.size) + " bytes)");
        } else if (PyLong_Check(where.ptr()) && !PyBool_Check(where.ptr())) {
            address = static_cast<uint32_t>(intArg(where, fn + ": address", 0, UINT32_MAX));
        } else {
            raise(PyExc_TypeError, fn + ": address_or_name must be a symbol name or an address, not " + typeName(where));
        }
        if (!length) raise(PyExc_ValueError, fn + ": " + lengthArg + " is needed with an address");
        if (uint64_t(address) + *length > uint64_t(UINT32_MAX) + 1)
            raise(PyExc_ValueError, fn + ": the range runs past the end of the address space");
        // The bytes are gathered in a C++ vector, since the job may not make Python objects; the
        // bytes object is built after the lock is back.
        const std::vector<uint8_t> bytes = call([&fn, address, n = *length](sim::Session& s) {
            std::vector<uint8_t> out(n);
            if (!s.panel().machine().tryRead(address, out.data(), out.size())) throw outside(fn, address, n);
            return out;
        });
        return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

    // Returns the exception for the caller to throw. pybind11 translates std::invalid_argument to
    // ValueError, so jobs can report it without the lock.
    static std::invalid_argument outside(const std::string& fn, uint32_t address, size_t length)
    {
        return std::invalid_argument(fn + ": " + sim::hex(address) + " + " + std::to_string(length) +
                                     " bytes is not all mapped memory");
    }

    // ---- the test bench: starting and resetting, waits, callbacks ----
    // Makes the session from the options kept (a reset makes it again),
    // with its GDB stub and the callbacks' breakpoints and watchpoints.
    void start(const std::string& fn)
    {
        try {
            WithoutGil release;
            // The session is assigned once it is complete. When its construction fails, session_
            // stays empty and, after a failed reset(), the panel counts as closed.
            session_ = std::make_shared<sim::Session>(options_, calibration_, recording_);
        } catch (const sim::CannotRecord& e) {
            raise(PyExc_OSError, fn + ": record " + e.what());
        } catch (const sim::Error& e) {
            raise(PyExc_ValueError, fn + ": " + (recording_.replay ? recordPath_ + ": " : "") + e.what());
        }
        if (recording_.replay)
            recordEndNs_ = call([](sim::Session& s) { return s.journal()->endNs(); });
        if (!recording_.path.empty())
            recordStart_ = call([](sim::Session& s) { return startOf(s); });
        for (const auto& peer : peers_) {
            // Weak, because the session holds the peer through its options: a strong pointer back
            // would keep both alive forever. Each start() replaces the callback, so a peer kept
            // over a reset pauses the new session.
            std::weak_ptr<sim::Session> weak = session_;
            peer->onError([weak] {
                if (auto s = weak.lock()) s->pause();
            });
        }
        std::tie(width_, height_) = call([](sim::Session& s) {
            return std::pair<int, int>(s.panel().screen().width(), s.panel().screen().height());
        });
        // A new session knows none of the old breakpoints and watchpoints, so they are set again
        // from the kept lists. Both lists are empty at first construction.
        for (auto& [address, fn_] : breaks_) installBreak(address);
        for (Watch& w : watches_) installWatch(w);
        if (gdbAt_) {
            try {
                WithoutGil release;
                // The port returned is the one kept for gdb_port.
                gdbPort_ = session_->serveGdb(gdbAt_->host, gdbAt_->port);
            } catch (const std::runtime_error& e) {
                // The session is fully running by now, so it is closed before the error is raised;
                // no panel is left behind without the GDB port that was asked for.
                session_->close();
                session_.reset();
                raise(PyExc_OSError, fn + ": gdb " + e.what());
            }
        }
    }

    void installBreak(uint32_t address)
    {
        call([address](sim::Session& s) {
            s.control().addBreakpoint(address);
            return 0;
        });
    }
    // One on_watch() request. The id belongs to the present session, and installWatch() overwrites
    // it after a reset, while the other fields stay as given.
    struct Watch {
        uint32_t address;
        uint32_t length;
        bool reads, writes;
        py::object fn;
        int id = 0;
    };
    void installWatch(Watch& w)
    {
        w.id = call([&w](sim::Session& s) { return s.panel().machine().addWatchpoint(w.address, w.length, w.reads, w.writes); });
    }

public:
    void reset()
    {
        {
            std::shared_ptr<sim::Session> s = session();
            // Emptied before the lock is given up, so another thread finds the panel closed during
            // the change. The local copy keeps the old session alive until it has been closed, and
            // the scope ends before start() makes the next one.
            session_.reset();
            WithoutGil release;
            s->close("reset");
        }
        // A reset ends the record; a replay begins again from its start.
        recording_.path.clear();
        // A replay keeps its record's name, which later messages still use. A former recording has
        // none any more, since the new session writes no record.
        if (!recording_.replay) recordPath_.clear();
        start("reset()");
    }

    uint16_t gdb(py::object port, py::object host)
    {
        // Port 0 asks the system for a free port, which is why the port returned below, and not
        // this one, is stored and given back.
        const auto p = static_cast<uint16_t>(intArg(port, "gdb(): port", 0, 65535));
        const std::string h = nameArg(host, "gdb(): host");
        std::string why;
        const auto address = net::parseListenAddress(h + ":" + std::to_string(p), &why);
        if (!address) raise(PyExc_ValueError, "gdb(): " + h + ": " + why);
        std::shared_ptr<sim::Session> s = session();
        try {
            WithoutGil release;
            gdbPort_ = s->serveGdb(address->host, address->port);
        } catch (const sim::Error& e) {
            raise(PyExc_RuntimeError, std::string("gdb(): ") + e.what());
        } catch (const std::runtime_error& e) {
            raise(PyExc_OSError, std::string("gdb(): ") + e.what());
        }
        // Stores the port really in use, so that after a reset the stub is served at the same
        // address and a debugger can find it again.
        gdbAt_ = net::ListenAddress{address->host, *gdbPort_};
        return *gdbPort_;
    }

    bool waitFor(py::object predicate, py::object timeout)
    {
        if (PyCallable_Check(predicate.ptr()) == 0)
            raise(PyExc_TypeError, "wait_for(): predicate must be callable, not " + typeName(predicate));
        const double t = numberArg(timeout, "wait_for(): timeout", kMaxRunSeconds);
        // No code address is passed, so until can only mean that the predicate held. It is asked
        // before the panel runs: if it holds already, no virtual time passes.
        const std::string stop = runChecking(static_cast<uint64_t>(std::llround(t * 1e9)), std::nullopt, predicate);
        if (stop == "until") return true;
        if (stop == "time") {
            char text[160];
            std::snprintf(text, sizeof text, "wait_for(): the predicate did not hold within %g s of virtual time", t);
            raise(PyExc_TimeoutError, text);
        }
        // Something else ended the wait: a halt, an interruption, or a callback that asked to
        // stop. Only running out of time raises TimeoutError.
        return false;
    }

    void onBreak(py::object where, py::object fn)
    {
        const uint32_t address = codeAddress(where, "on_break(): where");
        if (fn.is_none()) {
            // Removing a callback that was not set is no error and queues no job.
            if (breaks_.erase(address) != 0)
                call([address](sim::Session& s) {
                    s.control().removeBreakpoint(address);
                    return 0;
                });
            return;
        }
        if (PyCallable_Check(fn.ptr()) == 0) raise(PyExc_TypeError, "on_break(): fn must be callable or None");
        // A second callback for the same address replaces the first, and the breakpoint already in
        // the machine stays as it is. The key has bit 0 cleared, as runChecking() clears it in the
        // stopped pc before it looks here.
        const bool placed = breaks_.count(address) != 0;
        breaks_[address] = fn;
        if (!placed) installBreak(address);
    }

    void onWatch(py::object where, py::object fn, py::object size, py::object access)
    {
        const std::string what = "on_watch()";
        uint32_t address = 0;
        std::optional<uint32_t> length;
        if (!size.is_none()) length = static_cast<uint32_t>(intArg(size, what + ": size", 1, kMaxAccess));
        if (py::isinstance<py::str>(where)) {
            const elf::Symbol s = lookup(where.cast<std::string>(), what);
            address = addressOf(s);
            // A symbol may have size 0, as labels can; one byte is watched then, since a range of
            // no bytes would match nothing. A plain address without a size gets 4 bytes.
            if (!length) length = std::max<uint32_t>(s.size, 1);
        } else {
            address = static_cast<uint32_t>(intArg(where, what + ": where", 0, UINT32_MAX));
            if (!length) length = 4;
        }
        const std::string kind = nameArg(access, what + ": access");
        if (kind != "write" && kind != "read" && kind != "access")
            raise(PyExc_ValueError, what + ": access is 'write', 'read' or 'access', not '" + kind + "'");
        if (PyCallable_Check(fn.ptr()) == 0) raise(PyExc_TypeError, what + ": fn must be callable");
        // Each flag is set by ruling out the opposite kind: write gives writes alone, read gives
        // reads alone, and access gives both.
        watches_.push_back(Watch{address, *length, kind != "write", kind != "read", fn});
        // Installed through the stored element, so that the id lands in the list, where
        // clearWatches() needs it.
        installWatch(watches_.back());
    }

    void clearWatches()
    {
        for (Watch& w : watches_)
            call([id = w.id](sim::Session& s) {
                s.panel().machine().removeWatchpoint(id);
                return 0;
            });
        watches_.clear();
    }

private:
    // The image's font, read once; none when the image has no g_sFontCm14.
    std::shared_ptr<const screen_text::FontData> font()
    {
        if (!fontRead_) {
            // Set before the attempt, so an image without the font is tried once and not again at
            // each screenshot. The result also serves after a reset, which keeps the image.
            fontRead_ = true;
            try {
                font_ = std::make_shared<const screen_text::FontData>(
                    call([](sim::Session& s) { return screen_text::readFont(s.panel()); }));
            } catch (const sim::Error&) {
            }
        }
        return font_;
    }

    // Runs as run() does, with `predicate` (when given) asked before the run
    // and after every tick, and the callbacks of breakpoints and watchpoints
    // served at their stops.
    std::string runChecking(std::optional<uint64_t> forNs, std::optional<uint32_t> breakAt, py::object predicate)
    {
        const bool checking = predicate && !predicate.is_none();
        // Predicates and callbacks are called between runs, when running_ is false, so they may
        // use the panel themselves. The clock is read after this first call for that reason.
        if (checking && py::bool_(predicate())) return "until";
        uint64_t now = call([](sim::Session& s) { return s.panel().machine().now(); });
        const bool timed = forNs.has_value();
        const uint64_t end = timed ? now + *forNs : 0;
        for (;;) {
            std::optional<uint64_t> chunk;
            // Cannot wrap: each path back to the top of the loop has made sure that now is still
            // below end.
            if (timed) chunk = end - now;
            if (checking) {
                // The time to the next tick boundary. At 2.5 periods it is half a period; exactly
                // on a boundary it is a whole period and not zero, so the run always advances.
                const uint64_t tick = (now / sim::kTickPeriodNs + 1) * sim::kTickPeriodNs - now;
                chunk = chunk ? std::min(*chunk, tick) : tick;
            }
            const std::string stop = runFor(chunk, breakAt);
            if (stop == "time") {
                now += *chunk;
                // Asked before the time limit is tested, so a predicate that comes true at the
                // last moment still counts as met.
                if (checking && py::bool_(predicate())) return "until";
                if (timed && now >= end) return "time";
                continue;
            }
            if (stop != "halted") return stop;
            const sim::RunState halt = session()->lastStop();
            py::object verdict;
            // A breakpoint that has no callback here, such as one set by an attached GDB, falls
            // through to the final branch and is reported as halted.
            if (halt.why == sim::RunState::Why::Breakpoint && breaks_.count(halt.pc & ~1u) != 0) {
                // The panel itself is passed by reference; pybind11 neither copies it nor takes
                // ownership.
                verdict = breaks_[halt.pc & ~1u](py::cast(this, py::return_value_policy::reference));
            } else if (halt.why == sim::RunState::Why::Watchpoint) {
                py::object fn;
                // The loop does not break at a match, so where watched ranges overlap, the one
                // added last is served, and one callback is called per stop. A range at 0x1000 of
                // length 4 covers 0x1000 to 0x1003.
                for (const Watch& w : watches_)
                    if (halt.access.address >= w.address && halt.access.address - w.address < w.length &&
                        (halt.access.write ? w.writes : w.reads))
                        fn = w.fn;
                if (!fn) return stop;
                verdict = fn(py::cast(this, py::return_value_policy::reference), halt.access.address,
                             halt.access.write);
            } else {
                return stop;
            }
            // A true result ends the run; None, which a function without a return statement gives,
            // lets it go on.
            if (py::bool_(verdict)) return halt.why == sim::RunState::Why::Watchpoint ? "watch" : "break";
            // The stop came somewhere inside the chunk, and the callback may have run the panel
            // too, so the clock is read again instead of being added up.
            now = call([](sim::Session& s) { return s.panel().machine().now(); });
            if (timed && now >= end) return "time";
            if (checking && py::bool_(predicate())) return "until";
        }
    }

    sim::PanelOptions options_;
    sim::TouchScreen::Calibration calibration_{};
    std::optional<net::ListenAddress> gdbAt_;
    std::vector<std::shared_ptr<CallablePeer>> peers_;
    std::map<unsigned, py::object> slaves_;  // the ModbusSlave objects, kept alive with the panel
    std::map<uint32_t, py::object> breaks_;
    std::vector<Watch> watches_;
    int width_ = 0, height_ = 0;
    std::shared_ptr<const screen_text::FontData> font_;
    bool fontRead_ = false;

    std::optional<uint16_t> gdbPort_;
    std::string image_;
    // The mode of the panel: a non-empty path means it records, a set replay means it repeats a
    // record. The two constructors set at most one of them.
    sim::Recording recording_;
    struct RecordStart {
        size_t entries = 0;   // the journal's count when the record began
        uint64_t timeNs = 0;
        uint64_t instructions = 0;
    } recordStart_;
    // For the panel's thread, and for a session that has a journal, since the pointer is followed
    // unchecked. It is called for recordings.
    static RecordStart startOf(sim::Session& s)
    {
        return {s.journal()->size(), s.panel().machine().now(), s.panel().machine().instructions()};
    }
    std::string recordPath_;     // the record written or replayed
    uint64_t recordEndNs_ = 0;   // a replay's end
    // Declared after the options, peers and callbacks, and members are destroyed in reverse order,
    // so the panel's own reference to the session goes before them.
    std::shared_ptr<sim::Session> session_;
    // Read and written with the interpreter lock held, which is what lets session() test it
    // without a mutex.
    bool running_ = false;
};

}  // namespace panelsim
