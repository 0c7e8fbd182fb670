// panelsim's serial peers in virtual time: a Python callable on a COM port,
// and panelsim.ModbusSlave over the built-in Modbus RTU slave model.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "modbus_slave_model.h"
#include "python/arguments.h"

namespace panelsim {

// A callable peer: fn(request: bytes) returns None (no reply), bytes (the
// reply at once) or (bytes, seconds) (the reply's first byte that long after
// the request). Called on the panel's thread with the interpreter lock taken;
// an exception or a bad result pauses the run and is raised by it.
class CallablePeer : public sim::SerialPeer {
public:
    CallablePeer(py::object fn, std::string what) : fn_(std::move(fn)), what_(std::move(what)) {}
    ~CallablePeer() override
    {
        py::gil_scoped_acquire gil;
        fn_ = py::object();
        error_.reset();
    }

    std::optional<Reply> exchange(const std::vector<uint8_t>& request, uint64_t) override
    {
        py::gil_scoped_acquire gil;
        if (error_) return std::nullopt;
        try {
            py::object result = fn_(py::bytes(reinterpret_cast<const char*>(request.data()), request.size()));
            if (result.is_none()) return std::nullopt;
            Reply reply;
            py::object data = result;
            if (py::isinstance<py::tuple>(result)) {
                py::tuple pair = result.cast<py::tuple>();
                if (pair.size() != 2) raise(PyExc_ValueError, what_ + ": a reply is bytes or (bytes, seconds)");
                data = pair[0];
                const double after = numberArg(pair[1], what_ + ": the reply's delay in seconds", 1e6);
                reply.afterNs = static_cast<uint64_t>(std::llround(after * 1e9));
            }
            if (data.is_none()) return std::nullopt;
            reply.bytes = bytesArg(data, what_ + ": the reply");
            return reply;
        } catch (py::error_already_set& e) {
            error_ = std::make_unique<py::error_already_set>(std::move(e));
            if (onError_) onError_();
            return std::nullopt;
        }
    }

    // Told (on the panel's thread) when the callable failed.
    void onError(std::function<void()> fn) { onError_ = std::move(fn); }
    // With the interpreter lock: raises what the callable raised, once.
    void raiseError()
    {
        if (!error_) return;
        std::unique_ptr<py::error_already_set> e = std::move(error_);
        throw *e;
    }

private:
    py::object fn_;
    std::string what_;
    std::unique_ptr<py::error_already_set> error_;
    std::function<void()> onError_;
};

// panelsim.ModbusSlave: its options checked here, its model shared with the
// panel that serves it on a port.
struct ModbusSlave {
    std::shared_ptr<sim::ModbusSlaveModel> model;
};

inline ModbusSlave makeModbusSlave(py::object values, py::object faults, py::object rate, py::object seed,
                                   py::object slowMs, py::object slave, py::object replyMs)
{
    const std::string what = "ModbusSlave()";
    sim::ModbusSlaveModel::Options o;
    if (!values.is_none()) {
        if (!py::isinstance<py::sequence>(values) || py::isinstance<py::str>(values))
            raise(PyExc_TypeError, what + ": values must be seven ints or a list of such sets");
        py::sequence sets = values.cast<py::sequence>();
        // Seven ints: one set for every request.
        const bool one = sets.size() > 0 && PyLong_Check(py::object(sets[0]).ptr());
        std::vector<py::object> list;
        if (one) {
            list.push_back(values);
        } else {
            for (py::handle h : sets) list.push_back(py::reinterpret_borrow<py::object>(h));
        }
        for (size_t n = 0; n < list.size(); ++n) {
            if (!py::isinstance<py::sequence>(list[n]) || py::isinstance<py::str>(list[n]) || py::len(list[n]) != 7)
                raise(PyExc_ValueError, what + ": values: each set has seven register values");
            sim::ModbusSlaveModel::Registers set{};
            py::sequence s = list[n].cast<py::sequence>();
            for (size_t i = 0; i < 7; ++i)
                set[i] = static_cast<uint16_t>(intArg(s[i], what + ": values", 0, 0xFFFF));
            o.values.push_back(set);
        }
    }
    if (!faults.is_none()) {
        // A kind for every request, or {request: kind}.
        const auto kindOf = [&](py::handle k) {
            const std::string name = nameArg(k, what + ": fault kind");
            const auto f = sim::ModbusSlaveModel::faultNamed(name);
            if (!f)
                raise(PyExc_ValueError, what + ": unknown fault '" + name +
                                            "' (no-reply, bad-crc, wrong-slave, exception, slow, short, long)");
            return *f;
        };
        if (py::isinstance<py::str>(faults)) {
            o.faults.push_back({0, kindOf(faults)});
        } else if (py::isinstance<py::dict>(faults)) {
            for (auto [k, v] : faults.cast<py::dict>())
                o.faults.push_back({static_cast<uint64_t>(intArg(k, what + ": faults request", 1, 1'000'000'000)),
                                    kindOf(v)});
        } else {
            raise(PyExc_TypeError, what + ": faults must be a kind (str) or a dict of request number to kind");
        }
    }
    if (!rate.is_none()) o.faultRate = numberArg(rate, what + ": fault_rate", 1);
    if (!seed.is_none()) o.seed = static_cast<uint64_t>(intArg(seed, what + ": seed", 0, UINT32_MAX));
    if (!slowMs.is_none())
        o.slowNs = static_cast<uint64_t>(std::llround(numberArg(slowMs, what + ": slow_ms", 60000) * 1e6));
    if (!slave.is_none()) o.slave = static_cast<uint8_t>(intArg(slave, what + ": slave", 1, 247));
    if (!replyMs.is_none())
        o.replyNs = static_cast<uint64_t>(std::llround(numberArg(replyMs, what + ": reply_ms", 60000) * 1e6));
    return ModbusSlave{std::make_shared<sim::ModbusSlaveModel>(o)};
}

}  // namespace panelsim
