// panelsim's results: the emulator's values as Python objects (records,
// the fatal state as panelsim.FatalError, a replay's divergence as
// panelsim.DivergenceError, the screen, a comparison).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "png_file.h"
#include "python/arguments.h"
#include "python/screen_text.h"
#include "python/session.h"
#include "reference_image.h"

namespace panelsim {

extern PyObject* g_fatalError;  // panelsim.FatalError, owned by the module

const char* kindName(sim::Fatal::Kind kind);

py::dict registersOf(const sim::Registers& r);

void raiseFatal(const sim::FatalState& s);

extern PyObject* g_divergenceError;  // panelsim.DivergenceError, owned by the module

// The replay of the record at `path` left it: `reason` says where and why.
[[noreturn]] void raiseDivergence(const std::string& path, const std::string& reason);

inline py::object record(const char* type) { return py::module_::import("panelsim").attr(type); }

inline double seconds(uint64_t ns) { return static_cast<double>(ns) / 1e9; }

inline py::object optionalText(const std::string& s) { return s.empty() ? py::object(py::none()) : py::object(py::str(s)); }

// The serial frames kept so far, as panelsim.Frame records.
py::list framesOf(const std::vector<sim::SerialFrame>& kept);

// A snapshot of the display.
struct Screen {
    capture::RgbImage image;
    // The image's built-in font, for find_text(); none for a screen read from a file.
    std::shared_ptr<const screen_text::FontData> font = nullptr;

    py::bytes pixels() const
    {
        return py::bytes(reinterpret_cast<const char*>(image.rgb.data()), image.rgb.size());
    }
    py::tuple pixel(py::object x, py::object y) const
    {
        const auto px = static_cast<int>(intArg(x, "Screen.pixel(): x", 0, image.width - 1));
        const auto py_ = static_cast<int>(intArg(y, "Screen.pixel(): y", 0, image.height - 1));
        const uint32_t rgb = image.at(px, py_);
        return py::make_tuple(rgb >> 16, (rgb >> 8) & 0xFF, rgb & 0xFF);
    }
    void save(py::object path) const
    {
        const std::string file = pathArg(path, "save(): path");
        try {
            capture::writePng(file, image);
        } catch (const std::runtime_error& e) {
            throw OsError(e.what());
        }
    }
    // ---- regions, colours, text ----
    // (x, y, width, height) inside the screen.
    Box regionArg(py::handle region, const std::string& what) const
    {
        if (!py::isinstance<py::sequence>(region) || py::isinstance<py::str>(region) || py::len(region) != 4)
            raise(PyExc_TypeError, what + " must be (x, y, width, height)");
        py::sequence r = py::reinterpret_borrow<py::sequence>(region);
        Box b{};
        b.x = static_cast<int>(intArg(r[0], what + " x", 0, image.width - 1));
        b.y = static_cast<int>(intArg(r[1], what + " y", 0, image.height - 1));
        b.width = static_cast<int>(intArg(r[2], what + " width", 1, image.width - b.x));
        b.height = static_cast<int>(intArg(r[3], what + " height", 1, image.height - b.y));
        return b;
    }
    Screen crop(py::handle region, const std::string& what) const
    {
        const Box b = regionArg(region, what);
        Screen part{capture::RgbImage{b.width, b.height, std::vector<uint8_t>(size_t(b.width) * size_t(b.height) * 3)},
                    font};
        for (int y = 0; y < b.height; ++y)
            for (int x = 0; x < b.width; ++x) part.image.set(x, y, image.at(b.x + x, b.y + y));
        return part;
    }
    uint32_t colour(py::object x, py::object y) const
    {
        const auto px = static_cast<int>(intArg(x, "Screen.colour(): x", 0, image.width - 1));
        const auto py_ = static_cast<int>(intArg(y, "Screen.colour(): y", 0, image.height - 1));
        return image.at(px, py_);
    }
    py::object findText(py::object text) const
    {
        const std::string t = nameArg(text, "find_text(): text");
        if (t.empty()) raise(PyExc_ValueError, "find_text(): text is empty");
        if (!font) raise(PyExc_ValueError, "find_text(): this screen has no font (it is not a panel's)");
        const std::optional<Box> box = screen_text::find(image, *font, t);
        if (!box) return py::none();
        return record("Box")(box->x, box->y, box->width, box->height);
    }

    py::object toPil() const
    {
        py::object pil;
        try {
            pil = py::module_::import("PIL.Image");
        } catch (const py::error_already_set& e) {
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

}  // namespace panelsim
