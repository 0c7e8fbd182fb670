// panelsim: the emulated panel as a Python module, for test scripts: the
// module's types, their documentation, and the translation of the
// emulator's exceptions into Python's.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdio>
#include <memory>

#include "python/arguments.h"
#include "python/conversions.h"
#include "python/peers.h"
#include "python/py_panel.h"

using namespace panelsim;

namespace {

// ---- the test bench: the comparison of a screen's region with a reference ----
Match compareScreens(const Screen& self, py::object reference, py::object region)
{
    // Without a region the screen is copied whole. With one, crop() has checked that the rectangle
    // lies inside the screen and is at least 1 x 1, and has raised otherwise.
    Screen actual = region.is_none() ? self : self.crop(region, "Screen.compare(): region");
    capture::RgbImage expected;
    if (py::isinstance<Screen>(reference)) {
        // A reference of the same size as this screen is cropped to the region too: for region
        // (10, 20, 50, 30) on two 320 x 240 screens, both sides become 50 x 30 images taken from
        // the same place. A reference of another size is used as it is, which lets a Screen made
        // earlier by crop() be compared with its old place; the size check below decides whether
        // it fits.
        const Screen& other = reference.cast<const Screen&>();
        // A whole screen as the reference: the same region of it.
        expected = (!region.is_none() && other.image.width == self.image.width &&
                    other.image.height == self.image.height)
                       ? other.crop(region, "Screen.compare(): region").image
                       : other.image;
    } else {
        const std::string file = pathArg(reference, "Screen.compare(): reference");
        std::string why;
        // readPng returns nothing on failure and puts the reason in why. OsError reaches the
        // script as OSError through the translator registered below, so an unreadable reference is
        // an error and not a mismatch.
        const auto png = capture::readPng(file, &why);
        if (!png) throw OsError("Screen.compare(): " + why);
        expected = *png;
    }
    capture::Comparison c;
    // Different sizes end here, because the loops below use one pair of bounds to index both
    // images. The whole region counts as differing: a 50 x 30 region against a 40 x 30 reference
    // gives 1500.
    if (expected.width != actual.image.width || expected.height != actual.image.height) {
        c.differing = size_t(actual.image.width) * size_t(actual.image.height);
        c.message = "the reference is " + std::to_string(expected.width) + "x" + std::to_string(expected.height) +
                    ", the region " + std::to_string(actual.image.width) + "x" + std::to_string(actual.image.height);
        return Match{c};
    }
    // Rows are the outer loop, so the pixel reported is the first in reading order. The loops run
    // on after a difference, since the count has to be complete.
    for (int y = 0; y < expected.height; ++y)
        for (int x = 0; x < expected.width; ++x)
            if (expected.at(x, y) != actual.image.at(x, y)) {
                // The post-increment compares the count before this pixel, so the text is written
                // for the first difference and later ones just add to the count.
                if (c.differing++ == 0) {
                    char text[96];
                    // With three-digit coordinates and six-digit colours the text has 53
                    // characters. Ten-digit coordinates would still fit the buffer, and snprintf
                    // cuts a longer text rather than overrun it.
                    std::snprintf(text, sizeof text, "first at (%d, %d): 0x%06X, the reference 0x%06X", x, y,
                                  actual.image.at(x, y), expected.at(x, y));
                    c.message = text;
                }
            }
    c.matches = c.differing == 0;
    // The total is known after the loops, so it goes in front of the text kept from the first
    // difference, as in "3 pixels differ, first at (12, 40): ...". When nothing differed the
    // message is left alone.
    if (!c.matches) c.message = std::to_string(c.differing) + " pixels differ, " + c.message;
    return Match{c};
}

}  // namespace

// The extension inside the panelsim package (its __init__ exports all of it).
PYBIND11_MODULE(_panelsim, m)
{
    // The ident comes from threading.main_thread() and not from the current thread, because the
    // first import of the module may happen on another thread.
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

    // The class is created before the translator that needs it is registered and before a panel
    // can be made, since raiseFatal calls through this pointer without a test for null. With
    // RuntimeError as its base, a script's "except RuntimeError" catches it too, along with the
    // Busy and StateError cases translated below.
    g_fatalError = PyErr_NewExceptionWithDoc(
        "panelsim.FatalError",
        "The image reached a fatal state (stuck in a fault handler, an access outside mapped memory, a call "
        "through a null slot): the panel cannot run on.\n\n"
        "Attributes: kind (e.g. 'null_call', 'stuck_in_handler', 'unmapped_access'), pc, address (the accessed "
        "address of an access fault), function (the image function at pc, or ''), registers (a dict: r0..r12, "
        "sp, lr, pc, xpsr) and report (the emulator's full report, also the message).",
        PyExc_RuntimeError, nullptr);
    // add_object takes a reference of its own for the module's attribute. The global keeps the one
    // that came with the creation, so the pointer stays valid even when a script deletes or
    // replaces the attribute.
    m.add_object("FatalError", py::handle(g_fatalError));

    // Also derived from RuntimeError but not from FatalError, so an except clause for one does not
    // catch the other. raiseDivergence puts record and reason on the instance; the class does not
    // have them, so an instance that a script makes itself lacks both.
    g_divergenceError = PyErr_NewExceptionWithDoc(
        "panelsim.DivergenceError",
        "A replay left its record: the panel did not do what the recorded session did (a checkpoint's state, "
        "the instruction count at an input or a serial request differs), so the replay cannot run on. run() "
        "raises it there and at every run after; the panel can still be read.\n\n"
        "Attributes: record (the record's path) and reason (where and why, as Panel.divergence says it).",
        PyExc_RuntimeError, nullptr);
    m.add_object("DivergenceError", py::handle(g_divergenceError));

    // pybind11 calls this with a C++ exception that left a bound function. A type with no handler
    // here escapes from the rethrow, and pybind11 then asks the translators registered earlier,
    // ending at its own, which covers the standard exceptions. The lambda captures nothing because
    // it is stored as a plain function pointer.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            // Rethrowing a null exception_ptr is undefined, hence the test. Handlers are tried
            // from the top and the first that fits wins, so a handler for a base class must stand
            // below those for its derived classes.
            if (p) std::rethrow_exception(p);
        } catch (const sim::FatalStop& e) {
            // raiseFatal throws error_already_set, which has taken the Python error out of the
            // interpreter. restore() puts it back, so the translator returns with the error set,
            // as pybind11 expects. A Python error raised while the FatalError is being built takes
            // the same way out.
            try {
                raiseFatal(e.state);
            } catch (py::error_already_set& set) {
                set.restore();
            }
        } catch (const OsError& e) {
            // The exception is made from a single string, so errno and filename are None in the
            // script and the message is all it has to go by.
            PyErr_SetString(PyExc_OSError, e.what());
        } catch (const sim::Busy& e) {
            // Busy and StateError both arrive as a plain RuntimeError, so a script can tell them
            // apart by the message alone.
            PyErr_SetString(PyExc_RuntimeError, e.what());
        } catch (const StateError& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        } catch (const sim::Error& e) {
            // ValueError is the default for the emulator's errors. A binding that reports such a
            // failure as another type catches sim::Error itself before it gets here, as
            // Snapshot.save() does.
            PyErr_SetString(PyExc_ValueError, e.what());
        }
    });

    // The records are named tuples, so a script can read them by field, by index or by unpacking,
    // and two with equal fields compare equal. C++ code fetches the types by name from the
    // panelsim package through record(), so a record renamed here must be renamed in those calls
    // too.
    py::object namedtuple = py::module_::import("collections").attr("namedtuple");
    const auto addRecord = [&](const char* name, const char* fields, const char* doc) {
        // namedtuple splits the field string at spaces. The module argument sets the class's
        // __module__, so pickle looks for the type in panelsim, where scripts know it, and not
        // where this call was made.
        py::object type = namedtuple(name, fields, py::arg("module") = "panelsim");
        type.attr("__doc__") = doc;
        m.attr(name) = type;
    };
    addRecord("Symbol", "address size",
              "An image symbol: its address (a function's without the Thumb bit) and its size in bytes.");
    // find_text() fills this by position, so the order of the fields matters. It is also the order
    // in which a region is given, so a Box that was found can be passed on as the region of
    // compare() or crop(): a tuple of four ints satisfies the check there.
    addRecord("Box", "x y width height", "A rectangle of the screen: its top-left pixel and its size.");
    addRecord("Beep", "time", "A call of the beeper, at `time` seconds of virtual time.");
    // framesOf() fills the fields by position in this order. Its time is the nanosecond stamp
    // divided by 1e9, so a frame stamped 1500000000 ns has time 1.5, and port is "COM" followed by
    // the port's number.
    addRecord("Frame", "time port direction data note",
              "A serial frame: `time` in seconds of virtual time, `port` ('COM1'), `direction` ('sent', "
              "'received', or 'error' for a write that failed), `data` (bytes) and `note` (a timeout, a closed "
              "device, or ''). An exchange's line time is charged as a whole, so a run that stops inside one "
              "shows its reply stamped past virtual_time, and the image has not taken it yet.");

    // No constructor is bound, so a script cannot make a Screen directly. The image is held by
    // value, and crop() copies its part, so a crop does not depend on the screen it came from. The
    // pixels property builds a new bytes object at each access, 230400 bytes for 320 x 240, so a
    // loop does better to read it once. pixel() and colour() read the same value in two forms:
    // (16, 32, 48) is 0x102030.
    py::class_<Screen>(m, "Screen", "A snapshot of the display: 320 x 240 pixels in 8-bit RGB.")
        .def_property_readonly("width", [](const Screen& s) { return s.image.width; }, "Width in pixels.")
        .def_property_readonly("height", [](const Screen& s) { return s.image.height; }, "Height in pixels.")
        .def_property_readonly("pixels", &Screen::pixels,
                               "The pixels as bytes: R, G, B for each pixel, row by row from the top left.")
        .def("pixel", &Screen::pixel, py::arg("x"), py::arg("y"), "The (r, g, b) of the pixel at (x, y).")
        .def("save", &Screen::save, py::arg("path"), "Writes the screen as a PNG file.")
        .def("to_pil", &Screen::toPil, "The screen as a PIL.Image.Image (needs Pillow, python3-pil).")
        // ---- the test bench: regions, colours, text ----
        .def("colour", &Screen::colour, py::arg("x"), py::arg("y"),
             "The pixel at (x, y) as 0xRRGGBB, as the screenshot shows it (see panelsim.shown()).")
        .def("crop", [](const Screen& s, py::object region) { return s.crop(region, "Screen.crop(): region"); },
             py::arg("region"), "The rectangle (x, y, width, height) of the screen, as a Screen of its own.")
        .def("compare", &compareScreens, py::arg("reference"), py::arg("region") = py::none(),
             R"(Compares the screen, or its region (x, y, width, height), with a reference.

reference: a Screen (of the region's size, or a whole screen, whose same
region is taken) or a PNG file of the region's size. Returns a Match, true
when every pixel is equal, else with `differing` and `message`; it writes
no files (Panel.matches() does).)")
        .def("find_text", &Screen::findText, py::arg("text"),
             R"(Where `text` is drawn in the image's own built-in font, or None.

The font record (g_sFontCm14) and its glyph data are read from the image
and the text is rendered with the firmware's own text drawing; the screen
is searched row by row from the top for the rendered ink in one colour
whose bounding box holds no other pixel of that colour. Returns the first
Box(x, y, width, height): the text's cell, as GrStringDraw at (x, y) draws
it.)")
        .def("__repr__", [](const Screen& s) {
            return "<panelsim.Screen " + std::to_string(s.image.width) + "x" + std::to_string(s.image.height) + ">";
        });

    // __bool__ gives the result of the comparison; without it Python would take any Match for
    // true, and an assert on one could not fail. The two paths go through optionalText, which
    // turns an empty string into None. compareScreens fills in neither path, since it writes no
    // files.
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

    // The holder is a shared_ptr because load() returns one, and pybind11 needs a class's holder
    // to match the smart pointer that its functions return. No constructor is bound, so a snapshot
    // comes from a panel or from load().
    py::class_<sim::Snapshot, std::shared_ptr<sim::Snapshot>>(m, "Snapshot", R"(The whole state of a panel at rest, as Panel.snapshot() took it.

Panel.restore() puts it back, so that what runs after a restore is, to the
instruction, what ran after the snapshot was taken: boot once, snapshot,
and start each test case from it. A snapshot belongs to its image; a host
serial device on a COM port is outside it.)")
        .def("save", [](const sim::Snapshot& s, py::object path) {
                // The path is converted before the GIL is released, since Python objects must not
                // be touched without it.
                const std::string file = pathArg(path, "Snapshot.save(): path");
                try {
                    // release lives in the try block alone. An exception destroys it on the way
                    // out of the block, so the handler below runs with the GIL held again. Keep
                    // calls that need Python out of this block.
                    WithoutGil release;
                    s.save(file);
                } catch (const sim::Error& e) {
                    // Wrapped here so that a failed write becomes an OSError; left alone,
                    // sim::Error would turn into a ValueError in the translator.
                    throw OsError(std::string("Snapshot.save(): ") + e.what());
                }
            }, py::arg("path"), "Writes the snapshot as a state file (what panel-sim --load-state reads).")
        .def_static("load", [](py::object path) {
                const std::string file = pathArg(path, "Snapshot.load(): path");
                try {
                    WithoutGil release;
                    // The return value is built before release is destroyed, and pybind11 turns
                    // the shared_ptr into a Python object after the lambda has returned. The file
                    // is thus read without the GIL and the object is made with it.
                    return std::make_shared<sim::Snapshot>(sim::Snapshot::load(file));
                } catch (const sim::Error& e) {
                    // raise() does not return, so the lambda needs no return after the handler.
                    // What load() reports as sim::Error stays a ValueError, as in the translator,
                    // but gains the method's name in front.
                    raise(PyExc_ValueError, std::string("Snapshot.load(): ") + e.what());
                }
            }, py::arg("path"), "Reads a state file (as Snapshot.save() or panel-sim --save-state wrote it).")
        .def_property_readonly("virtual_time", [](const sim::Snapshot& s) { return seconds(s.timeNs()); },
                               "The panel's virtual time when the snapshot was taken, in seconds.")
        .def_property_readonly("instructions", &sim::Snapshot::instructions, "Instructions executed by then.")
        .def_property_readonly("size", &sim::Snapshot::size, "Bytes of state.")
        .def("__repr__", [](const sim::Snapshot& s) {
            char text[96];
            // For 1500000000 ns and 4096 bytes this gives "<panelsim.Snapshot at 1.500000 s, 4096
            // bytes>". The buffer is local, so the text is copied into a string before the return.
            std::snprintf(text, sizeof text, "<panelsim.Snapshot at %.6f s, %zu bytes>", seconds(s.timeNs()), s.size());
            return std::string(text);
        });

    // ---- the test bench: serial peers in virtual time, colours ----
    py::class_<ModbusSlave>(m, "ModbusSlave", R"(The built-in Modbus RTU slave model, a serial peer in virtual time.

ModbusSlave(values=None, faults=None, fault_rate=0, seed=1, slow_ms=2000,
            slave=1, reply_ms=0)

Given as Panel(..., com1=panelsim.ModbusSlave(...)), it serves the port in
the panel's virtual time as modbus-slave does on a pseudo-terminal, exactly
and without waiting in wall time. Input registers 0..6 of slave address
`slave` (function 4): `values`, seven ints for every request or a list of
such sets (set n answers request n, the last one every request after it),
or without them a clock from 2026-12-20 08:00:00 plus the panel's virtual
time (year, month, day, day of the week with 0 = Sunday, hour, minute,
second). Faults: `faults` a kind for every request or {request: kind}
(requests counted from 1), and `fault_rate` the share of the other requests
faulted at random with a kind drawn evenly, from `seed` (modbus-slave's
draw: the same seed, the same faults). Kinds: 'no-reply', 'bad-crc',
'wrong-slave', 'exception' (code 4), 'slow' (the reply slow_ms late: past
the response timeout it is lost), 'short' and 'long' (a well-formed reply
of one register fewer or more than asked). reply_ms: the time from the
request's end to a reply's first byte.

A reply's bytes take the line's time (10 bits a byte at the port's baud
rate); an exchange that gives up costs its timeout (Panel's
response_timeout and byte_timeout). The slave keeps its counts across
Panel.reset() and snapshots.)")
        .def(py::init(&makeModbusSlave), py::arg("values") = py::none(), py::arg("faults") = py::none(),
             py::arg("fault_rate") = py::none(), py::arg("seed") = py::none(), py::arg("slow_ms") = py::none(),
             py::arg("slave") = py::none(), py::arg("reply_ms") = py::none())
        .def_property_readonly("requests", [](const ModbusSlave& s) { return s.model->counts().requests; },
                               "Requests for this slave served so far (bad CRCs and other slaves' not counted).")
        .def_property_readonly("replies", [](const ModbusSlave& s) { return s.model->counts().replies; },
                               "Good replies sent.")
        .def_property_readonly("bad_requests", [](const ModbusSlave& s) { return s.model->counts().bad; },
                               "Requests dropped for a bad CRC or a frame too short.")
        .def_property_readonly("faults", [](const ModbusSlave& s) {
                py::dict out;
                const auto& c = s.model->counts();
                // byKind and faultKinds() are read with one index, so both must keep the same
                // order in the model. A kind that has not occurred is in the dict as well, so a
                // script can look it up without testing for the key. The dict is built anew at
                // each access, and changing it does not touch the model's counts.
                for (size_t i = 0; i < sim::ModbusSlaveModel::kFaultKinds; ++i)
                    out[sim::ModbusSlaveModel::faultName(sim::ModbusSlaveModel::faultKinds()[i])] = c.byKind[i];
                return out;
            }, "Faults injected so far: a dict of kind to count.")
        .def_property_readonly("last_fault", [](const ModbusSlave& s) -> py::object {
                // The return type is spelled out because the two returns give py::none and
                // py::str, from which no common type can be deduced. Fault::None becomes Python's
                // None here, before faultName() is asked for a name.
                const auto f = s.model->lastFault();
                if (f == sim::ModbusSlaveModel::Fault::None) return py::none();
                return py::str(sim::ModbusSlaveModel::faultName(f));
            }, "The fault of the last request served, or None.")
        .def_property_readonly("summary", [](const ModbusSlave& s) { return s.model->summary(); },
                               "The counts as modbus-slave's closing line says them.")
        .def("__repr__", [](const ModbusSlave& s) { return "<panelsim.ModbusSlave: " + s.model->summary() + ">"; });

    m.def("rgb565", [](py::object rgb) {
            // intArg checks the range before the cast, so -1 is refused instead of wrapping to
            // 0xFFFFFFFF.
            return sim::Framebuffer::translateColour(static_cast<uint32_t>(intArg(rgb, "rgb565(): rgb", 0, 0xFFFFFF)));
        }, py::arg("rgb"), "The display's RGB565 word for an application colour 0xRRGGBB (its TranslateColour).");
    m.def("from_rgb565", [](py::object native) {
            // Without the upper bound the cast to uint16_t would drop the high bits, and 0x1F800
            // would pass for 0xF800.
            return sim::Framebuffer::toRgb(static_cast<uint16_t>(intArg(native, "from_rgb565(): native", 0, 0xFFFF)));
        }, py::arg("native"), "What the screenshot shows for an RGB565 word, as 0xRRGGBB.");
    m.def("shown", [](py::object rgb) {
            const auto c = static_cast<uint32_t>(intArg(rgb, "shown(): rgb", 0, 0xFFFFFF));
            // Goes to the 16-bit word and back. There are 65536 words for 16777216 colours, so
            // many colours share a word and the result mostly differs from the argument. A script
            // should therefore compare Screen.colour() with shown(0x123456) and not with 0x123456
            // itself.
            return sim::Framebuffer::toRgb(static_cast<uint16_t>(sim::Framebuffer::translateColour(c)));
        }, py::arg("rgb"),
          "What the screenshot shows for an application colour 0xRRGGBB drawn by the image: "
          "from_rgb565(rgb565(rgb)), as Screen.colour() reads it.");

    // The constructor's arguments are plain objects, so pybind11 lets any type through and PyPanel
    // has to check them itself. find_text() takes a new screen at each call; for several searches
    // of an unchanged display it is cheaper to call screen() once and search that. __enter__
    // returns the very object it was called on. __exit__ ignores the exception details and returns
    // None, so an exception raised in a with block goes on to the caller once close() has run.
    py::class_<PyPanel>(m, "Panel", R"(The emulated panel running an image.

Panel(image, com1=None, com2=None, com3=None, com4=None, flash=None,
      touch_calibration=None, gdb=None, response_timeout=None, byte_timeout=None,
      record=None)

Loads the ELF image and boots it (the reset entry runs and returns).
comN serves the image's COMn: a host serial device (a USB-RS-485 adapter
or a pseudo-terminal, as with panel-sim --comN), a panelsim.ModbusSlave, or
a callable peer in virtual time: fn(request: bytes) returns None (no
reply), the reply's bytes (its first byte at once) or (bytes, seconds) (its
first byte that long after the request went out), called on the panel's
thread; what it raises stops the run and is raised by it.
response_timeout and byte_timeout are the exchange's limits in ms (default
500 each, as panel-sim's --response-timeout and --byte-timeout); flash a file that keeps the
user flash; touch_calibration the seven-word set that the touch-screen
sampler calibrates with when the image sets none of its own (default: the
whole screen in range); gdb a "[HOST:]PORT" on which a GDB stub listens
(port 0: a free one, see gdb_port), as with panel-sim --gdb: GDB and the
script drive the same panel, and a run that GDB halts returns 'halted'.
record a file to record the session to, from the end of the boot, for
panelsim.replay(): every input from outside, with the point of the run it
came at: the serial answers of every peer, and what the script does to the
panel (press, move, release, tap, write, set_var, restore, load_state, and
GDB's writes), with a checkpoint of the panel's state every virtual second.
Inputs made before the first run go into the record's start (load_state()
right after Panel() records from the loaded state). Each input reaches the
file at once; close() ends the record, and so does reset() (the new panel
records nothing). Of two inputs made with no run between them, a replay
can make the second an instruction late and so diverge: run on a little
between them (e.g. run(seconds=0.001)); set_var() is one input.
Raises FileNotFoundError for an image that is missing or no file (a
directory, a device), ValueError for a bad image or
device, OSError for a record that cannot be written, FatalError when the
image fails while booting.

The panel stands still between calls: run() lets virtual time pass. A Panel
is a context manager; close() ends it and frees its serial devices.)")
        .def(py::init<py::object, py::object, py::object, py::object, py::object, py::object, py::object,
                      py::object, py::object, py::object, py::object>(),
             py::arg("image"), py::arg("com1") = py::none(), py::arg("com2") = py::none(),
             py::arg("com3") = py::none(), py::arg("com4") = py::none(), py::arg("flash") = py::none(),
             py::arg("touch_calibration") = py::none(), py::arg("gdb") = py::none(),
             py::arg("response_timeout") = py::none(), py::arg("byte_timeout") = py::none(),
             py::arg("record") = py::none())
        .def("run", &PyPanel::run, py::arg("seconds") = py::none(), py::arg("ticks") = py::none(),
             py::arg("until") = py::none(), R"(Runs the panel in virtual time, as fast as the host can.

seconds: virtual seconds to run; ticks: SysTick periods (10 ms each) to run;
until: a function's name or an address in the image's code at which to
stop, before it executes (a breakpoint; ValueError outside the code), or a
callable fn() asked before the run and after every tick (every 10 ms of
virtual time, at the tick's start) whose true result stops it. Give seconds
or ticks, until, or both kinds. Returns 'time' when the time ran out,
'until' when the breakpoint was reached or the callable said so, 'break' or
'watch' when a callback of on_break() or on_watch() stopped it, 'halted'
when an attached GDB stopped the panel first; the next run goes on from
there. A replay's run() without arguments runs to the record's end
(record_end) and returns 'end'. Raises FatalError when the image
reaches a fatal state, DivergenceError when a replay leaves its record,
KeyboardInterrupt on Ctrl-C (the panel stays usable).)")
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
             py::arg("region") = py::none(),
             R"(Compares the display with a reference PNG; the Match is true when every pixel is equal.

region: (x, y, width, height) compares that rectangle of the display with a
reference PNG of its size.
On a mismatch NAME.actual.png and NAME.diff.png are written into output_dir
(default: beside the reference). With PANEL_UPDATE_REFERENCES=1 in the
environment the reference is written from the display instead.)")
        .def("symbol", &PyPanel::symbol, py::arg("name"), "The image symbol `name` as a Symbol(address, size).")
        .def("function_at", &PyPanel::functionAt, py::arg("address"),
             "The name of the image function whose code holds `address`, or ''.")
        .def("read", &PyPanel::read, py::arg("address_or_name"), py::arg("size") = py::none(),
             "Reads `size` bytes of the panel's memory at an address or an image symbol (default: the "
             "symbol's size; more than it holds is refused, as write() refuses it).")
        .def("write", &PyPanel::write, py::arg("address_or_name"), py::arg("data"),
             "Writes bytes into the panel's memory at an address or an image symbol (at most its size).")
        .def("read_u16_array", &PyPanel::readU16Array, py::arg("address_or_name"), py::arg("count") = py::none(),
             "Reads `count` little-endian 16-bit words (default: as many as the symbol holds) as a list of ints.")
        .def("var", &PyPanel::var, py::arg("name"),
             "The image variable `name` by its type from the debug information: int, float, str (an enum by "
             "its name, a char array as text, a pointer as 'symbol+offset'), list, dict; None for a null pointer.")
        .def("set_var", &PyPanel::setVar, py::arg("name"), py::arg("value"),
             "Writes the image variable `name`, given as var() returns it (a dict may name some fields only); "
             "raises ValueError, writing nothing, when the value does not fit its type.")
        .def("widgets", &PyPanel::widgets,
             "The widget tree under g_sRoot as dicts: name, address, kind, proc, rect, the kind's fields "
             "(text, colours, style), children in order.")
        .def("queue", &PyPanel::queue,
             "The widget message queue as a dict: size, read, write, fill, capacity, full, high_water since "
             "boot, entries, and the timers with their periods and ticks until they next fire.")
        .def("snapshot", &PyPanel::snapshot, R"(The panel's whole state, as a Snapshot.

Taken where the panel stands still at rest, between two turns of the
resident firmware's message loop: after boot, after run(seconds=...) or
run(ticks=...) that ended while the panel idled. Raises RuntimeError inside
the image's code (a run that stopped at an address, or in a service).)")
        .def("restore", &PyPanel::restore, py::arg("snapshot"),
             "Puts the panel back into the state of a Snapshot of the same image (ValueError for another image). "
             "A recording panel restores only at rest, as snapshot() is taken (RuntimeError else).")
        .def("load_state", &PyPanel::loadState, py::arg("path"),
             "Restores the panel from a state file (Snapshot.save(), panel-sim --save-state).")
        // ---- the test bench: waits, callbacks, reset, GDB, text ----
        .def("wait_for", &PyPanel::waitFor, py::arg("predicate"), py::arg("timeout"),
             R"(Runs until predicate() is true, asked now and after every tick (10 ms of virtual time).

timeout: virtual seconds at most. Returns True when the predicate held,
raises TimeoutError when the time ran out first, returns False when
something else stopped the run (a callback, GDB).)")
        .def("on_break", &PyPanel::onBreak, py::arg("where"), py::arg("fn"),
             R"(Calls fn(panel) whenever the image is about to execute `where` (a function's name or a code address).

The panel stands still inside the image while fn runs (it may read, write
and look at the screen). fn returning True stops the run (run() returns
'break'); anything else lets it go on. fn None removes the callback. Kept
across reset().)")
        .def("on_watch", &PyPanel::onWatch, py::arg("where"), py::arg("fn"), py::arg("size") = py::none(),
             py::arg("access") = "write",
             R"(Calls fn(panel, address, is_write) after each instruction of the image that accesses `where`.

where: a variable's name (size: its size) or an address (size: 4);
access: 'write', 'read' or 'access' (both). fn returning True stops the
run (run() returns 'watch'); anything else lets it go on. Accesses by the
resident firmware's services halt where the service returns. Kept across
reset(); clear_watches() removes them all.)")
        .def("clear_watches", &PyPanel::clearWatches, "Removes every on_watch() callback.")
        .def("reset", &PyPanel::reset,
             "Boots the image again in a new panel with the same options (serial peers, timeouts, flash file, "
             "GDB address, callbacks); virtual time starts again from the boot. A serial peer keeps its own state. "
             "A reset ends a record (the new panel records nothing); a replay starts again from its record's start.")
        .def("gdb", &PyPanel::gdb, py::arg("port") = 0, py::arg("host") = "127.0.0.1",
             "Opens a GDB stub on the panel at host:port (port 0: a free one) and returns the port it listens "
             "on; GDB and the script then drive the same panel, and a run that GDB halts returns 'halted'.")
        .def("find_text", [](PyPanel& p, py::object text) { return p.screen().findText(text); }, py::arg("text"),
             "screen().find_text(text): where the display shows `text` in the image's built-in font, or None.")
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
        // ---- record and replay ----
        .def_property_readonly("record", &PyPanel::recordPath,
                               "The record file this panel writes (Panel(record=...)) or replays, or None.")
        .def_property_readonly("record_end", &PyPanel::recordEnd,
                               "A replay's end: the virtual time in seconds at which its record ends; None for "
                               "a panel that replays nothing.")
        .def_property_readonly("replaying", &PyPanel::replaying,
                               "True while a replay follows its record: False past its end, after a divergence, "
                               "and after an input from the script, from which the panel runs on live.")
        .def_property_readonly("divergence", &PyPanel::divergence,
                               "Where and why a replay left its record, as DivergenceError says it; None while it "
                               "follows it (and for a panel that replays nothing).")
        .def("close", &PyPanel::close,
             "Ends the panel and frees its serial devices, and ends its record; further calls raise ValueError, "
             "and so does a run that another thread waits in.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](PyPanel& p, py::args) { p.close(); })
        .def("__repr__", &PyPanel::repr);

    // Has to stand after the class and before replay(): pybind11 writes a function's signature
    // text when the function is defined, with the __module__ that the type has at that moment.
    // Without this line the class would carry the extension's own module name there and in help(),
    // though scripts know it as panelsim.Panel.
    m.attr("Panel").attr("__module__") = "panelsim";  // as replay()'s signature names it
    m.def("replay", [](py::object path, py::object image, py::object touchCalibration, py::object gdbAddress,
                       py::object responseTimeout, py::object byteTimeout) {
            // ReplayOf is a tag that selects the constructor for a replay; the other arguments are
            // unchecked Python objects as in Panel(). The unique_ptr hands the new panel over to
            // Python and matches the default holder of the class above. The result is a Panel and
            // not a subclass, so the methods bound there work on it and isinstance(p, Panel)
            // holds.
            return std::make_unique<PyPanel>(PyPanel::ReplayOf{}, path, image, touchCalibration, gdbAddress,
                                             responseTimeout, byteTimeout);
        }, py::arg("path"), py::arg("image"), py::arg("touch_calibration") = py::none(), py::arg("gdb") = py::none(),
        py::arg("response_timeout") = py::none(), py::arg("byte_timeout") = py::none(),
        R"(A Panel that runs again the session recorded by Panel(record=path).

replay(path, image, touch_calibration=None, gdb=None, response_timeout=None,
       byte_timeout=None)

The panel starts in the record's start state (no boot) and runs with no
serial peers: the serial answers come from the record as the image asks
for them, and the script's inputs are made again at their points. Give the
image, touch_calibration and timeouts the recording panel had. It runs,
snapshots and reads as any Panel; run() without arguments runs to the
record's end (record_end) and returns 'end'. A run that reaches the point
of a recorded input ends once the input is made (a restore too), and a run
for a time goes on after a replayed restore for what is left of its time,
as the recorded runs did. Past the end, or after an
input of its own (a press, a write, a restore...), it runs on live, with no
peers (replaying turns False). Where the panel does not do what the record
holds (a checkpoint's state, a serial request or an input's instruction
count differs) the replay diverges: run() raises DivergenceError then and
after, and divergence says where.

Raises FileNotFoundError for a missing record, ValueError naming the file
for one that is no record or whose header is damaged, or of another image
than `image`; a record cut short or damaged in an entry is replayed up to
its last whole entry, with a UserWarning.)");
}
