// modbus-slave against a libmodbus RTU master on its pseudo-terminal.

#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "modbus_frames.h"
#include "modbus_slave_model.h"

#include "slave_process.h"
#include "temp_folder.h"

namespace {

using test::SlaveProcess;

using Registers = std::array<uint16_t, 7>;

// A libmodbus RTU master on the slave's line.
class Master {
public:
    // Addresses slave 1 and allows 300 ms for a reply. That limit must stay below the 600 ms of
    // the slow fault used further down, or the slow reply would count as a good read.
    explicit Master(const std::string& path)
    {
        ctx_ = modbus_new_rtu(path.c_str(), 19200, 'N', 8, 1);
        modbus_set_slave(ctx_, 1);
        modbus_set_response_timeout(ctx_, 0, 300000);
        // After a malformed reply libmodbus waits for the response timeout and discards what has
        // arrived, so leftover bytes are not taken for the answer to the next request.
        modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_PROTOCOL);
        EXPECT_EQ(modbus_connect(ctx_), 0) << modbus_strerror(errno);
    }
    // Closing uses the context, so it comes before freeing it.
    ~Master()
    {
        modbus_close(ctx_);
        modbus_free(ctx_);
    }
    // Reads registers 0..6; false with `values` untouched on failure.
    bool read(Registers& values)
    {
        Registers got{};
        // The result is the number of registers read, or -1. A reply with 6 or 8 registers instead
        // of the 7 asked for fails here as well.
        if (modbus_read_input_registers(ctx_, 0, 7, got.data()) != 7) {
            // Discards what has come in of the failed reply. A reply that is still to be sent is
            // not affected, which is what lets lateReply() receive it afterwards.
            modbus_flush(ctx_);
            return false;
        }
        values = got;
        return true;
    }

    // Waits for the reply that came too late for the last read: true when
    // it arrives, whole and correct, within two seconds.
    bool lateReply()
    {
        uint8_t reply[MODBUS_RTU_MAX_ADU_LENGTH];
        // Two seconds for this one wait; the usual 300 ms are put back below, whatever the
        // outcome, so that later reads keep their limit.
        modbus_set_response_timeout(ctx_, 2, 0);
        const int length = modbus_receive_confirmation(ctx_, reply);
        modbus_set_response_timeout(ctx_, 0, 300000);
        // Address, function and byte count (3), seven registers of two bytes (14) and the CRC (2)
        // make 19.
        return length == 19;
    }

private:
    modbus_t* ctx_;
};

// The local date and time as strftime spells it.
Registers localClock()
{
    const time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    char text[64];
    // strftime gives the full year and months from 1, where tm counts years from 1900 and months
    // from 0. Friday 17 May 2024, 10:03:00 becomes "2024 05 17 5 10 03 00", with Sunday as weekday
    // 0.
    std::strftime(text, sizeof text, "%Y %m %d %w %H %M %S", &t);
    Registers fields{};
    std::istringstream in(text);
    // The stream reads decimal, so a leading zero does no harm: "08" gives 8.
    for (uint16_t& field : fields) in >> field;
    return fields;
}

TEST(ModbusSlave, ServesTheLocalDateAndTimeInRegisterOrder)
{
    SlaveProcess slave({});
    ASSERT_EQ(slave.path().rfind("/dev/pts/", 0), 0u) << slave.path();
    Master master(slave.path());
    Registers values{};
    // The clock is taken on both sides of the read, because the second may change in between; the
    // reply has to equal one of the two.
    const Registers before = localClock();
    ASSERT_TRUE(master.read(values));
    const Registers after = localClock();
    EXPECT_TRUE(values == before || values == after);
}

TEST(ModbusSlave, InjectsEachScheduledFaultAndServesTheRequestsBetween)
{
    SlaveProcess slave({"--values", "2024,5,17,5,10,3,65535", "--fault", "2:no-reply", "--fault", "3:bad-crc",
                        "--fault", "4:wrong-slave", "--fault", "5:exception", "--fault", "6:slow", "--slow-ms",
                        "600", "--fault", "8:short", "--fault", "9:long", "-v"});
    Master master(slave.path());
    const Registers fixed = {2024, 5, 17, 5, 10, 3, 65535};
    // Entry i belongs to request i + 1: requests 2 to 6, 8 and 9 carry the faults from the command
    // line and fail, while 1, 7 and 10 must succeed. Good reads after the faults show that the
    // line has recovered.
    const bool expected[] = {true, false, false, false, false, false, true, false, false, true};
    for (size_t i = 0; i < std::size(expected); ++i) {
        // Starts from zeros each time, so values from an earlier request cannot pass for a new
        // reply.
        Registers values{};
        EXPECT_EQ(master.read(values), expected[i]) << "request " << i + 1;
        if (expected[i]) {
            EXPECT_EQ(values, fixed);
        }
        // Index 5 is request 6, the slow one. Its reply comes after about 600 ms, when read() has
        // already given up. It must be taken off the line here, or it would be waiting when
        // request 7 asks for its own.
        if (i == 5) {
            EXPECT_TRUE(master.lateReply()) << "the slow reply";
        }
    }
    // The log is examined after the stop, so that the totals cover the whole run.
    EXPECT_EQ(slave.stop(SIGTERM), 0);
    for (const char* fault : {"no-reply", "bad-crc", "wrong-slave", "exception", "slow", "short", "long"})
        EXPECT_NE(slave.log().find(std::string("fault ") + fault), std::string::npos) << fault;
    EXPECT_NE(slave.log().find("7 faults injected (no-reply 1, bad-crc 1, wrong-slave 1, exception 1, slow 1, "
                               "short 1, long 1)"),
              std::string::npos)
        << slave.log();
}

// The short and long replies are well formed: a master that takes the byte
// count at its word reads one register fewer or more, with a good CRC.
TEST(ModbusSlave, ShortAndLongRepliesCarryOneRegisterFewerOrMoreWithAGoodCrc)
{
    // Registers in the reply, although the request asks for 7.
    const struct {
        const char* fault;
        int registers;
    } cases[] = {{"short", 6}, {"long", 8}};
    for (const auto& c : cases) {
        // A kind without a request number applies to the one request sent here.
        SlaveProcess slave({"--values", "1,2,3,4,5,6,7", "--fault", c.fault});
        // Works with raw messages instead of Master, whose read() rejects a reply with the wrong
        // number of registers before the bytes can be looked at.
        modbus_t* ctx = modbus_new_rtu(slave.path().c_str(), 19200, 'N', 8, 1);
        modbus_set_slave(ctx, 1);
        ASSERT_EQ(modbus_connect(ctx), 0);
        // Slave 1, function 4 (read input registers), start at 0, seven registers. libmodbus adds
        // the two CRC bytes, so 6 bytes go in and 8 are sent.
        const uint8_t request[] = {0x01, 0x04, 0x00, 0x00, 0x00, 0x07};
        ASSERT_EQ(modbus_send_raw_request(ctx, request, sizeof request), 8);
        // The expected length is three bytes of header, the data and two of CRC: 17 bytes for the
        // short reply, 21 for the long one.
        uint8_t reply[MODBUS_RTU_MAX_ADU_LENGTH];
        // libmodbus reads as many bytes as the byte count says and checks
        // the CRC over them.
        EXPECT_EQ(modbus_receive_confirmation(ctx, reply), 5 + 2 * c.registers) << c.fault;
        EXPECT_EQ(reply[2], 2 * c.registers) << c.fault;
        // Data starts at byte 3, high byte first, so the sixth register lies in bytes 13 and 14.
        // It is the last one that the short reply still holds, and its value 6 reads as 0 and 6.
        EXPECT_EQ(reply[3 + 2 * 5], 0) << c.fault;
        EXPECT_EQ(reply[4 + 2 * 5], 6) << c.fault;
        modbus_close(ctx);
        modbus_free(ctx);
        EXPECT_EQ(slave.stop(SIGTERM), 0);
    }
}

// The faulted requests of a run at --fault-rate, from the -v log: "request
// N: ... -> fault KIND".
std::vector<std::pair<int, std::string>> randomFaults(const std::string& seed, int requests)
{
    // Requests only, with the replies drained unread: a master that gives
    // up on a reply flushes its line, which may drop a request not yet
    // read. The slave ends by itself after the last one.
    SlaveProcess slave({"--fault-rate", "0.3", "--seed", seed, "--slow-ms", "0", "--requests",
                        std::to_string(requests), "-v"});
    // No slave number is set on the context, since the raw request carries it in its first byte.
    modbus_t* ctx = modbus_new_rtu(slave.path().c_str(), 19200, 'N', 8, 1);
    EXPECT_EQ(modbus_connect(ctx), 0);
    const int fd = modbus_get_socket(ctx);
    // Without O_NONBLOCK the draining loop below would wait for more bytes once the line is empty,
    // and for good after a request that gets no reply.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const uint8_t request[] = {0x01, 0x04, 0x00, 0x00, 0x00, 0x07};
    uint8_t replies[512];
    for (int i = 0; i < requests; ++i) {
        // Emptying the line after each request keeps unread replies from piling up in the
        // pseudo-terminal.
        EXPECT_EQ(modbus_send_raw_request(ctx, request, sizeof request), 8);
        while (read(fd, replies, sizeof replies) > 0) {
        }
    }
    // Sends no signal and waits for the slave to end after its last request. The line is closed
    // after that, so requests still queued can be served.
    EXPECT_EQ(slave.stop(0), 0);
    modbus_close(ctx);
    modbus_free(ctx);
    std::vector<std::pair<int, std::string>> faults;
    std::istringstream lines(slave.log());
    for (std::string line; std::getline(lines, line);) {
        int number = 0;
        const size_t at = line.find(" -> fault ");
        // "modbus-slave: request 12: ... -> fault slow" gives {12, "slow"}; the marker is 10
        // characters long. Lines without it, such as those of good requests, are passed over.
        if (at != std::string::npos && std::sscanf(line.c_str(), "modbus-slave: request %d:", &number) == 1)
            faults.emplace_back(number, line.substr(at + 10));
    }
    // Compares the number of parsed lines with the slave's own total, so a change in the log's
    // wording does not go unnoticed.
    EXPECT_NE(slave.log().find(std::to_string(faults.size()) + " faults injected"), std::string::npos)
        << slave.log();
    return faults;
}

TEST(ModbusSlave, RandomFaultsFollowTheSeedAtAboutTheRateAndCoverEveryKind)
{
    constexpr int kRequests = 140;
    const auto faults = randomFaults("5", kRequests);
    EXPECT_EQ(randomFaults("5", kRequests), faults) << "the same seed, the same faults";
    EXPECT_NE(randomFaults("6", kRequests), faults) << "another seed, other faults";
    // 140 requests at 0.3 make 42 faults on average; anything above 21 and below 84 passes. With
    // the seed fixed, the outcome is the same in each run.
    EXPECT_GT(faults.size(), kRequests * 0.3 / 2);
    EXPECT_LT(faults.size(), kRequests * 0.3 * 2);
    for (const char* kind : {"no-reply", "bad-crc", "wrong-slave", "exception", "slow", "short", "long"})
        EXPECT_TRUE(std::any_of(faults.begin(), faults.end(), [&](const auto& f) { return f.second == kind; }))
            << kind;
}

TEST(ModbusSlave, TheBuiltInSlaveModelDrawsTheSameFaultsForTheSameSeed)
{
    constexpr int kRequests = 140;
    const auto faults = randomFaults("5", kRequests);
    // Rate and seed must equal those of randomFaults("5", ...), or the two sequences have no
    // reason to agree.
    sim::ModbusSlaveModel::Options options;
    options.faultRate = 0.3;
    options.seed = 5;
    sim::ModbusSlaveModel model(options);
    std::vector<std::pair<int, std::string>> drawn;
    for (int n = 1; n <= kRequests; ++n) {
        // The same request as the program receives: slave 1, function 4, seven registers from 0.
        // Requests are numbered from 1, as in the log, so the pairs compare directly.
        model.exchange(modbus_frames::request(1, 4, 0, 7), 0);
        if (model.lastFault() != sim::ModbusSlaveModel::Fault::None)
            drawn.emplace_back(n, sim::ModbusSlaveModel::faultName(model.lastFault()));
    }
    EXPECT_EQ(drawn, faults);
}

TEST(ModbusSlave, AnswersRequestNWithValueSetNAndTheLastSetAfterwards)
{
    SlaveProcess slave({"--values", "1,2,3,4,5,6,7", "--values", "0,0,0,0,0,0,10000"});
    Master master(slave.path());
    // The third row repeats the second: two value sets are given, and request 3 lies past the last
    // of them.
    const Registers expected[] = {{1, 2, 3, 4, 5, 6, 7}, {0, 0, 0, 0, 0, 0, 10000}, {0, 0, 0, 0, 0, 0, 10000}};
    for (const Registers& e : expected) {
        Registers values{};
        EXPECT_TRUE(master.read(values));
        EXPECT_EQ(values, e);
    }
}

TEST(ModbusSlave, StopsCleanlyOnSignalAndRemovesItsLink)
{
    const test::TempFolder temp;
    const std::string link = temp.file("modbus-slave-link");
    // Both signals use the same link path, so the second slave creates its link where the first
    // one had to remove its own.
    for (const int signal : {SIGINT, SIGTERM}) {
        SlaveProcess slave({"--link", link});
        struct stat st{};
        // lstat looks at the link itself. stat would follow it and fail on a dangling link as
        // well, so it could not tell a removed link from one left behind.
        ASSERT_EQ(lstat(link.c_str(), &st), 0);
        const int status = slave.stop(signal);
        // stop() returns the status as waitpid gives it. A slave killed by the signal, instead of
        // handling it and exiting with 0, fails here.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_NE(lstat(link.c_str(), &st), 0);
        EXPECT_NE(slave.log().find("0 requests"), std::string::npos) << slave.log();
    }
}

TEST(ModbusSlave, RejectsBadOptionsNamingTheInput)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Several of these are numbers to the C library: strtod takes nan and 0x0.8, and strtol takes
    // +19200. 65536 is one more than a register holds.
    const Case cases[] = {
        {{"--values", "1,2,3"}, "'1,2,3'"},
        {{"--values", "1,2,3,4,5,6,65536"}, "'65536'"},
        {{"--fault", "late"}, "'late'"},
        {{"--fault", "x:slow"}, "'x'"},
        {{"--fault-rate", "1.5"}, "--fault-rate"},
        {{"--fault-rate", "nan"}, "--fault-rate: must be a finite decimal number, not 'nan'"},
        {{"--fault-rate", "-0.5"}, "--fault-rate: must be a number in 0..1, not -0.5"},
        {{"--fault-rate", "0x0.8"}, "--fault-rate: must be a finite decimal number, not '0x0.8'"},
        {{"--seed", "x"}, "--seed"},
        {{"--device", "/nonexistent/tty"}, "/nonexistent/tty"},
        {{"--slave", "0"}, "--slave"},
        {{"--slave", "0x10"}, "--slave: must be a decimal number (digits 0-9 only), not '0x10'"},
        {{"--baud", "+19200"}, "--baud: must be a decimal number (digits 0-9 only), not '+19200'"},
        {{"--slow-ms", "1e3"}, "--slow-ms: must be a decimal number (digits 0-9 only), not '1e3'"},
        {{"--requests", "-1"}, "--requests"},
        {{"--requests", "99999999999999999999"}, "--requests"},
        {{"--link", "/nonexistent/link"}, "--link: cannot link /nonexistent/link"},
        {{"--device", ""}, "--device: must not be empty"},
        {{"--frobnicate"}, "--frobnicate"},
    };
    for (const Case& c : cases) {
        SlaveProcess slave(c.args);
        // No signal is sent: the slave has to end by itself, with status 2.
        const int status = slave.stop(0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << c.message << ": " << status;
        EXPECT_EQ(slave.log().rfind("modbus-slave: ", 0), 0u) << slave.log();
        EXPECT_NE(slave.log().find(c.message), std::string::npos) << slave.log();
    }
}

}  // namespace
