// The display-driver calls of the monitor's hot paths, from the real image:
// the first paint of the frame and two timer periods, each call with its
// kind and arguments in order, against records kept in reference/. Any
// faster drawing path has to give exactly these calls.
// PANEL_UPDATE_REFERENCES=1 writes the records anew from the run.

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "modbus_frames.h"
#include "panel.h"
#include "reference_image.h"

namespace {

constexpr uint32_t kMsgTimer = 0x1001;
using Values = std::array<uint16_t, 7>;

// Offsets of the entries in the DisplayDriver record, with their names and
// argument counts (DriverData first).
struct Entry {
    uint32_t offset;
    const char* name;
    unsigned args;
};
constexpr Entry kEntries[] = {{12, "Pixel", 4},     {16, "PixelRow", 8}, {20, "LineH", 5}, {24, "LineV", 5},
                              {28, "FillRect", 3},  {32, "Translate", 2}, {36, "Flush", 1}};

// The panel with every entry of the bound driver record wrapped, from the
// start of InitWidget1 on, by a trap that writes the call as a line and
// goes on to the resident firmware's entry. Reads are answered with
// `values` through the uart_BinSendCmd slot.
class PaintCalls : public ::testing::Test {
protected:
    void SetUp() override
    {
        panel.machine().addBreakpoint(panel.symbol("InitWidget1"), [this] { wrapDriver(); });
        panel.boot();
        panel.machine().startSysTick(0);
        panel.write32("uart_BinSendCmd", panel.machine().addTrap("test slave", [this] { answer(); }));
    }

    void wrapDriver()
    {
        sim::Machine& m = panel.machine();
        m.removeBreakpoint(panel.symbol("InitWidget1"));
        const uint32_t record = panel.symbol("g_sDisplayDriverROM");
        for (const Entry& e : kEntries) {
            const uint32_t resident = m.read32(record + e.offset);
            m.write32(record + e.offset, m.addTrap(e.name, [this, &m, e, resident] {
                std::ostringstream line;
                line << e.name;
                for (unsigned i = 1; i < e.args; ++i) {
                    if (e.offset == 28 && i == 1) {  // FillRect: the rectangle, not its address
                        for (uint32_t k = 0; k < 4; ++k) line << ' ' << static_cast<int16_t>(m.read16(m.arg(1) + 2 * k));
                        continue;
                    }
                    line << ' ' << static_cast<int32_t>(m.arg(i));
                }
                calls << line.str() << '\n';
                m.setPc(resident);
            }));
        }
    }

    void answer()
    {
        sim::Machine& m = panel.machine();
        const modbus_frames::Bytes reply = modbus_frames::reply(1, 4, {values.begin(), values.end()});
        m.write(m.arg(3), reply.data(), reply.size());
        m.returnFromService(1);
    }

    // One timer period as the tick starts it: the timer message, then the
    // drain that reads, formats and repaints the labels.
    void period(const Values& v)
    {
        values = v;
        panel.machine().call(panel.read32("WidgetMessageQueueAdd"),
                             {panel.symbol("Timer11"), kMsgTimer, 0, 0, 0, 0});
        panel.drainQueue();
    }

    // Compares the calls so far with reference/<name>.calls, then forgets them.
    void expectCalls(const std::string& name)
    {
        const std::string path = std::string(PANEL_TEST_SOURCE_DIR) + "/reference/" + name + ".calls";
        const std::string actual = calls.str();
        calls.str("");
        if (capture::updateReferencesRequested()) {
            std::ofstream(path) << actual;
            return;
        }
        std::ifstream in(path);
        ASSERT_TRUE(in) << path << " is missing (PANEL_UPDATE_REFERENCES=1 writes it)";
        std::stringstream expected;
        expected << in.rdbuf();
        if (expected.str() == actual) return;
        std::istringstream a(actual), e(expected.str());
        std::string al, el;
        for (int line = 1;; ++line) {
            const bool moreA = static_cast<bool>(std::getline(a, al)), moreE = static_cast<bool>(std::getline(e, el));
            if (!moreA && !moreE) break;
            if (al != el || moreA != moreE) {
                ADD_FAILURE() << name << ": call " << line << " is \"" << (moreA ? al : "(none)") << "\", expected \""
                              << (moreE ? el : "(none)") << "\"";
                return;
            }
        }
    }

    static sim::PanelOptions options(std::ostream& log)
    {
        sim::PanelOptions o;
        o.image = PANEL_APP_ELF;
        o.log = sim::logTo(log);  // COM1 has no device here
        return o;
    }

    std::ostringstream log;
    sim::Panel panel{options(log)};
    std::ostringstream calls;
    Values values{};
};

TEST_F(PaintCalls, FirstPaintMakesTheRecordedDriverCalls) { expectCalls("first_paint"); }

TEST_F(PaintCalls, TimerPeriodsWithEveryDigitMakeTheRecordedDriverCalls)
{
    calls.str("");
    period({2026, 12, 20, 0, 7, 59, 65535});
    expectCalls("period_2026_12_20");
    period({1348, 4, 8, 6, 18, 40, 9});
    expectCalls("period_1348_4_8");
}

}  // namespace
