// panelsim: the emulated panel as a Python module, for test scripts: the
// module's types, their documentation, and the translation of the
// emulator's exceptions into Python's.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdio>
#include <memory>

#include "python/arguments.h"
#include "python/conversions.h"
#include "python/py_panel.h"

using namespace panelsim;

PYBIND11_MODULE(panelsim, m)
{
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
    m.add_object("FatalError", py::handle(g_fatalError));

    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const sim::FatalStop& e) {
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

    py::class_<sim::Snapshot, std::shared_ptr<sim::Snapshot>>(m, "Snapshot", R"(The whole state of a panel at rest, as Panel.snapshot() took it.

Panel.restore() puts it back, so that what runs after a restore is, to the
instruction, what ran after the snapshot was taken: boot once, snapshot,
and start each test case from it. A snapshot belongs to its image; a host
serial device on a COM port is outside it.)")
        .def("save", [](const sim::Snapshot& s, py::object path) {
                const std::string file = pathArg(path, "Snapshot.save(): path");
                try {
                    WithoutGil release;
                    s.save(file);
                } catch (const sim::Error& e) {
                    throw OsError(std::string("Snapshot.save(): ") + e.what());
                }
            }, py::arg("path"), "Writes the snapshot as a state file (what panel-sim --load-state reads).")
        .def_static("load", [](py::object path) {
                const std::string file = pathArg(path, "Snapshot.load(): path");
                try {
                    WithoutGil release;
                    return std::make_shared<sim::Snapshot>(sim::Snapshot::load(file));
                } catch (const sim::Error& e) {
                    raise(PyExc_ValueError, std::string("Snapshot.load(): ") + e.what());
                }
            }, py::arg("path"), "Reads a state file (as Snapshot.save() or panel-sim --save-state wrote it).")
        .def_property_readonly("virtual_time", [](const sim::Snapshot& s) { return seconds(s.timeNs()); },
                               "The panel's virtual time when the snapshot was taken, in seconds.")
        .def_property_readonly("instructions", &sim::Snapshot::instructions, "Instructions executed by then.")
        .def_property_readonly("size", &sim::Snapshot::size, "Bytes of state.")
        .def("__repr__", [](const sim::Snapshot& s) {
            char text[96];
            std::snprintf(text, sizeof text, "<panelsim.Snapshot at %.6f s, %zu bytes>", seconds(s.timeNs()), s.size());
            return std::string(text);
        });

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
        .def("coverage", &PyPanel::coverage, py::arg("path"),
             "Writes an lcov tracefile of what the image ran since the panel was made: every source line of the "
             "image with its count, each conditional branch with how often it was taken and not taken.")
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
        .def("snapshot", &PyPanel::snapshot, R"(The panel's whole state, as a Snapshot.

Taken where the panel stands still at rest, between two turns of the
resident firmware's message loop: after boot, after run(seconds=...) or
run(ticks=...) that ended while the panel idled. Raises RuntimeError inside
the image's code (a run that stopped at an address, or in a service).)")
        .def("restore", &PyPanel::restore, py::arg("snapshot"),
             "Puts the panel back into the state of a Snapshot of the same image (ValueError for another image).")
        .def("load_state", &PyPanel::loadState, py::arg("path"),
             "Restores the panel from a state file (Snapshot.save(), panel-sim --save-state).")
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
