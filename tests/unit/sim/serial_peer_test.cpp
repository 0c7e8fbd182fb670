// A port served by an in-process peer in virtual time (a fake peer that
// answers as planned), and the built-in Modbus slave model's replies, faults,
// draw and options.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "modbus_frames.h"
#include "modbus_slave_model.h"
#include "panel.h"
#include "serial.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Fault = sim::ModbusSlaveModel::Fault;

// An input-register read from slave 1: function 4, seven registers from register 0, eight bytes in
// all. A full reply has 3 header bytes, 14 data bytes and 2 CRC bytes, hence the 19 expected
// below.
const Bytes kRequest = modbus_frames::request(1, 4, 0, 7);
// 10 bits a byte at 19200 baud, rounded down for the whole count as the port does.
uint64_t line(size_t bytes) { return bytes * 10 * 1'000'000'000ull / 19200; }

// Answers with `reply` after `afterNs`, or not at all; keeps what it got.
struct FakePeer : sim::SerialPeer {
    std::optional<Reply> reply;
    std::vector<Bytes> got;
    // Virtual time passed with each request, index for index with got.
    std::vector<uint64_t> at;
    std::optional<Reply> exchange(const Bytes& request, uint64_t nowNs) override
    {
        got.push_back(request);
        at.push_back(nowNs);
        return reply;
    }
};

struct PortWithPeer {
    // Stands before ports because the logger made from it keeps writing to it: it must be
    // constructed first and destroyed last.
    std::ostringstream log;
    sim::SerialPorts ports{sim::logTo(log)};
    std::shared_ptr<FakePeer> peer = std::make_shared<FakePeer>();
    uint32_t handle = 0;
    PortWithPeer()
    {
        // The peer has to be set before the open, since COM1 is given no device here and a port
        // with neither is refused.
        ports.setPeer(1, peer);
        ports.setTimeouts(100'000'000, 50'000'000);
        // No text trace is wanted, only a clock that stands still at 7 s, so the time the peer
        // sees can be stated exactly.
        ports.setTrace(nullptr, [] { return uint64_t(7'000'000'000); });
        handle = ports.open("COM1,19200,N,8,1");
    }
};

// The cost is computed, not measured: the request's line time, the peer's delay up to the 100 ms
// response timeout, the line time of the bytes taken, and the 50 ms byte timeout if the reply
// stopped short. Five bytes cost 4'166'666 + 2'604'166 + 50'000'000 = 56'770'832 ns.
TEST(SerialPeer, EachExchangeCostsTheLineTimeThePeersDelayAndAnyTimeoutThatRanOut)
{
    const Bytes good = modbus_frames::reply(1, 4, {1, 2, 3, 4, 5, 6, 7});
    struct Case {
        const char* what;
        std::optional<sim::SerialPeer::Reply> reply;
        bool ok;
        size_t taken;
        uint64_t virtualNs;
    };
    // The response limit is inclusive: a delay of exactly 100 ms still succeeds, and one
    // nanosecond more costs the timeout, not the delay. An empty reply counts as silence, so it
    // runs out the response timeout and not the byte timeout. Of 21 bytes the port takes and
    // charges the 19 asked for. Length alone decides ok, as a run of 0xAA is no answer from slave
    // 1.
    const Case cases[] = {
        {"whole reply at once", sim::SerialPeer::Reply{good, 0}, true, 19, line(8) + line(19)},
        {"whole reply after 3 ms", sim::SerialPeer::Reply{good, 3'000'000}, true, 19, line(8) + 3'000'000 + line(19)},
        {"at the response timeout", sim::SerialPeer::Reply{good, 100'000'000}, true, 19,
         line(8) + 100'000'000 + line(19)},
        {"past the response timeout", sim::SerialPeer::Reply{good, 100'000'001}, false, 0, line(8) + 100'000'000},
        {"no reply", std::nullopt, false, 0, line(8) + 100'000'000},
        {"an empty reply", sim::SerialPeer::Reply{{}, 0}, false, 0, line(8) + 100'000'000},
        {"five bytes", sim::SerialPeer::Reply{Bytes(good.begin(), good.begin() + 5), 0}, false, 5,
         line(8) + line(5) + 50'000'000},
        {"two bytes too many", sim::SerialPeer::Reply{Bytes(21, 0xAA), 0}, true, 19, line(8) + line(19)},
    };
    for (const Case& c : cases) {
        // A new port for each case keeps the peer's record to one exchange, which the size check
        // and the [0] indexing rely on.
        PortWithPeer port;
        port.peer->reply = c.reply;
        const sim::SerialPorts::Exchange x = port.ports.sendCommand(port.handle, kRequest, 19);
        EXPECT_EQ(x.ok, c.ok) << c.what;
        EXPECT_EQ(x.reply.size(), c.taken) << c.what;
        EXPECT_EQ(x.virtualNs, c.virtualNs) << c.what;
        ASSERT_EQ(port.peer->got.size(), 1u) << c.what;
        EXPECT_EQ(port.peer->got[0], kRequest) << c.what;
        EXPECT_EQ(port.peer->at[0], 7'000'000'000u + line(8)) << c.what;  // its last byte out
    }
}

// The state is saved while the port is open and the port is then closed, so the last exchange
// succeeds only if the restore makes the old handle number valid again and the port still finds
// its peer.
TEST(SerialPeer, APortWithAPeerOpensWithoutADeviceAndKeepsItAcrossARestore)
{
    PortWithPeer port;
    ASSERT_NE(port.handle, 0u);
    EXPECT_EQ(port.log.str(), "");
    std::vector<uint8_t> saved;
    sim::StateWriter out(saved);
    port.ports.saveState(out);
    port.ports.close(port.handle);
    sim::StateReader in(saved, "serial");
    port.ports.loadState(in)();
    port.peer->reply = sim::SerialPeer::Reply{modbus_frames::reply(1, 4, {9}), 0};
    // One register makes a reply of 3 + 2 + 2 = 7 bytes. The port goes by the length it is given
    // here, not by the seven registers named in kRequest.
    EXPECT_TRUE(port.ports.sendCommand(port.handle, kRequest, 7).ok);
    EXPECT_EQ(port.peer->got.size(), 1u);
}

// A slave with one fixed set of values, so that replies can be compared byte for byte. At the
// default rate of 0 no fault is drawn, which leaves the given rules as the cause of any fault.
sim::ModbusSlaveModel model(std::vector<sim::ModbusSlaveModel::FaultRule> faults, double rate = 0, uint64_t seed = 1)
{
    sim::ModbusSlaveModel::Options o;
    o.values = {{2026, 12, 20, 0, 8, 5, 3}};
    o.faults = std::move(faults);
    o.faultRate = rate;
    o.seed = seed;
    o.slowNs = 150'000'000;
    return sim::ModbusSlaveModel(o);
}

TEST(ModbusSlaveModel, EachFaultChangesTheReplyAsModbusSlaveDoes)
{
    const std::vector<uint16_t> values = {2026, 12, 20, 0, 8, 5, 3};
    const Bytes good = modbus_frames::reply(1, 4, values);
    Bytes badCrc = good;
    // Spoils only the CRC; address, byte count and data stay good.
    badCrc.back() ^= 0xFF;
    struct Case {
        Fault fault;
        std::optional<Bytes> reply;
        uint64_t afterNs;
    };
    // WrongSlave, Exception, Short and Long carry a valid CRC, so a reader has to notice the
    // address, the function byte (0x84 is 4 with 0x80 added) or the length: 17 bytes for six
    // values and 21 for eight, against 19.
    const Case cases[] = {
        {Fault::None, good, 0},
        {Fault::NoReply, std::nullopt, 0},
        {Fault::BadCrc, badCrc, 0},
        {Fault::WrongSlave, modbus_frames::reply(2, 4, values), 0},
        {Fault::Exception, modbus_frames::withCrc({1, 0x84, 4}), 0},
        {Fault::Slow, good, 150'000'000},
        {Fault::Short, modbus_frames::reply(1, 4, {2026, 12, 20, 0, 8, 5}), 0},
        {Fault::Long, modbus_frames::reply(1, 4, {2026, 12, 20, 0, 8, 5, 3, 0}), 0},
    };
    for (const Case& c : cases) {
        // Request 0 in a rule stands for no particular request, so the rule already applies to
        // this first one.
        sim::ModbusSlaveModel slave = model({{0, c.fault}});
        const auto reply = slave.exchange(kRequest, 0);
        const char* name = sim::ModbusSlaveModel::faultName(c.fault);
        ASSERT_EQ(reply.has_value(), c.reply.has_value()) << name;
        if (reply) {
            EXPECT_EQ(reply->bytes, *c.reply) << name;
            EXPECT_EQ(reply->afterNs, c.afterNs) << name;
        }
        EXPECT_EQ(slave.lastFault(), c.fault) << name;
        // NoReply counts as a fault although nothing is sent, while a rule of None counts as no
        // fault.
        EXPECT_EQ(slave.counts().faults, c.fault == Fault::None ? 0u : 1u) << name;
    }
}

// A frame for another slave touches neither counter and a damaged one counts as bad. One refused
// with an exception still counts as a request, since it was well formed and addressed to this
// slave.
TEST(ModbusSlaveModel, RequestsItDoesNotServeGetWhatLibmodbusGives)
{
    struct Case {
        const char* what;
        Bytes request;
        std::optional<Bytes> reply;
        uint64_t requests, bad;
    };
    Bytes badCrc = kRequest;
    badCrc.back() ^= 1;
    // The exception codes are 1 for a function not served, 2 for a range that leaves the block (5
    // + 3 = 8, past 7 registers) and 3 for a count of zero. Two registers from register 1 are the
    // second and third values, 12 and 20.
    const Case cases[] = {
        {"another slave", modbus_frames::request(2, 4, 0, 7), std::nullopt, 0, 0},
        {"a bad CRC", badCrc, std::nullopt, 0, 1},
        {"too short", {1, 4}, std::nullopt, 0, 1},
        {"holding registers", modbus_frames::request(1, 3, 0, 7), modbus_frames::withCrc({1, 0x83, 1}), 1, 0},
        {"past the block", modbus_frames::request(1, 4, 5, 3), modbus_frames::withCrc({1, 0x84, 2}), 1, 0},
        {"no register", modbus_frames::request(1, 4, 0, 0), modbus_frames::withCrc({1, 0x84, 3}), 1, 0},
        {"two of them", modbus_frames::request(1, 4, 1, 2), modbus_frames::reply(1, 4, {12, 20}), 1, 0},
    };
    for (const Case& c : cases) {
        sim::ModbusSlaveModel slave = model({});
        const auto reply = slave.exchange(c.request, 0);
        ASSERT_EQ(reply.has_value(), c.reply.has_value()) << c.what;
        if (reply) {
            EXPECT_EQ(reply->bytes, *c.reply) << c.what;
        }
        EXPECT_EQ(slave.counts().requests, c.requests) << c.what;
        EXPECT_EQ(slave.counts().bad, c.bad) << c.what;
    }
}

TEST(ModbusSlaveModel, ARuleForARequestWinsAndTheDrawIsTheSameForASeedWhateverTheRules)
{
    const auto kinds = [](sim::ModbusSlaveModel slave) {
        std::vector<Fault> out;
        for (int n = 0; n < 200; ++n) {
            slave.exchange(kRequest, 0);
            out.push_back(slave.lastFault());
        }
        return out;
    };
    const std::vector<Fault> drawn = kinds(model({}, 0.3, 9));
    EXPECT_EQ(kinds(model({}, 0.3, 9)), drawn);
    EXPECT_NE(kinds(model({}, 0.3, 10)), drawn);
    std::vector<Fault> ruled = drawn;
    // Request numbers start at 1, so the rule for request 5 changes index 4. The other 199 entries
    // must still match, so a ruled request may not shift the draws that follow it.
    ruled[4] = Fault::Long;
    EXPECT_EQ(kinds(model({{5, Fault::Long}}, 0.3, 9)), ruled);
    const long faulted = std::count_if(drawn.begin(), drawn.end(), [](Fault f) { return f != Fault::None; });
    // A rate of 0.3 over 200 requests gives about 60 faults. The bounds are wide, and with a fixed
    // seed the count does not change from run to run.
    EXPECT_GT(faulted, 30);
    EXPECT_LT(faulted, 90);
}

TEST(ModbusSlaveModel, WithoutValuesItReadsItsClockAtTheRequestsVirtualTime)
{
    sim::ModbusSlaveModel slave{sim::ModbusSlaveModel::Options{}};
    const uint64_t at = (3600ull * 24 * 12 + 3 * 3600 + 61) * sim::kNsPerSecond;  // 12 days, 03:01:01 later
    const auto reply = slave.exchange(kRequest, at);
    ASSERT_TRUE(reply.has_value());
    // The fields are year, month, day, weekday, hour, minute and second. Counting back, the clock
    // starts at 08:00:00 on 20 December, so the 12 days carry over the end of both month and year.
    EXPECT_EQ(reply->bytes, modbus_frames::reply(1, 4, {2027, 1, 1, 5, 11, 1, 1}));  // a Friday
}

TEST(ModbusSlaveModel, OptionsAreParsedInPanelSimsSpellingAndBadOnesNamed)
{
    std::string why;
    // values and fault may be repeated, and each use adds an entry in the order written.
    const auto o = sim::ModbusSlaveModel::parse(
        "values=1:2:3:4:5:6:7,values=7:6:5:4:3:2:1,fault=3:slow,fault=bad-crc,fault-rate=0.25,seed=42,slow-ms=80,slave=9",
        &why);
    ASSERT_TRUE(o.has_value()) << why;
    EXPECT_EQ(o->values.size(), 2u);
    EXPECT_EQ(o->values[1][0], 7);
    ASSERT_EQ(o->faults.size(), 2u);
    EXPECT_EQ(o->faults[0].request, 3u);
    EXPECT_EQ(o->faults[0].fault, Fault::Slow);
    // A fault written without a request number is stored as request 0.
    EXPECT_EQ(o->faults[1].request, 0u);
    EXPECT_EQ(o->faultRate, 0.25);
    EXPECT_EQ(o->seed, 42u);
    EXPECT_EQ(o->slowNs, 80'000'000u);
    EXPECT_EQ(o->slave, 9);
    // 0 is refused as a written request number, although a fault without one is stored as 0. 70000
    // does not fit a 16-bit register. nan compares false with both bounds, so a check for x < 0 or
    // x > 1 alone would let it through.
    const std::pair<const char*, const char*> bad[] = {
        {"values=1:2:3", "values needs seven values"},
        {"values=1:2:3:4:5:6:70000", "'70000' is not a register value"},
        {"fault=0:slow", "'0' is not a request number"},
        {"fault=sluggish", "unknown fault 'sluggish'"},
        {"fault-rate=1.5", "'1.5' is not a number in 0..1"},
        {"fault-rate=nan", "'nan' is not a number in 0..1"},
        {"seed=-1", "'-1' is not a whole number"},
        {"slave=0", "'0' is not a slave address"},
        {"slow-ms=60001", "'60001' is not 0..60000"},
        {"colour=red", "unknown option 'colour'"},
        {"values", "'values' is not NAME=VALUE"},
    };
    for (const auto& [text, named] : bad) {
        EXPECT_FALSE(sim::ModbusSlaveModel::parse(text, &why).has_value()) << text;
        // why is shared by all cases, so a refusal that left it unwritten would show the previous
        // text and fail here.
        EXPECT_NE(why.find(named), std::string::npos) << text << ": " << why;
    }
}

}  // namespace
