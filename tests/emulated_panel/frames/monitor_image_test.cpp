// The analog-input monitor on the real image in the emulated panel: screens
// and reads with COM1 on modbus-slave's pseudo-terminal, and the frame's
// private drawing context.

#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <sstream>
#include <string>
#include <vector>

#include "panel.h"
#include "screen_reference.h"
#include "slave_process.h"

namespace {

using Values = std::array<uint16_t, 7>;

constexpr const char* kLabels[] = {"Year4", "Month5", "Day6", "Week7", "Hour8", "Minute9", "Second10"};
constexpr uint32_t kCanvasText = 52;  // offset of CanvasWidget.Text in the image
constexpr uint64_t kMs = sim::kNsPerMs;
const std::vector<std::string> kInitialTexts(std::begin(kLabels), std::end(kLabels));
const std::string kReadRequest = "01 04 00 00 00 07 B1 C8";

std::string valuesArg(const Values& v)
{
    std::string text;
    for (uint16_t x : v) {
        if (!text.empty()) text += ',';
        text += std::to_string(x);
    }
    return text;
}

std::vector<std::string> texts(const Values& v)
{
    std::vector<std::string> t;
    for (uint16_t x : v) t.push_back(std::to_string(x));
    return t;
}

// The panel with its COM1 on a modbus-slave started with `slaveArgs`.
class Monitor : public ::testing::Test {
protected:
    void start(std::vector<std::string> slaveArgs)
    {
        slave_ = std::make_unique<test::SlaveProcess>(std::move(slaveArgs));
        ASSERT_FALSE(slave_->path().empty()) << "modbus-slave printed no line";
        sim::PanelOptions options;
        options.image = PANEL_APP_ELF;
        options.serial[1] = slave_->path();
        options.trace = &trace_;
        panel_ = std::make_unique<sim::Panel>(options);
        panel_->boot();
    }
    void TearDown() override
    {
        if (HasFailure()) std::cerr << "serial trace:\n" << trace_.str();
    }

    sim::Panel& panel() { return *panel_; }
    // Runs the panel until virtual time `ns` from boot.
    void runUntil(uint64_t ns) { panel_->runFor(ns - panel_->machine().now()); }

    std::vector<std::string> labelTexts()
    {
        std::vector<std::string> result;
        for (const char* label : kLabels) {
            uint32_t address = panel_->read32(label, kCanvasText);
            std::string text;
            for (char c; (c = static_cast<char>(panel_->machine().read8(address))) != 0 && text.size() < 32; ++address)
                text += c;
            result.push_back(text);
        }
        return result;
    }

    // The requests on the wire so far, as hex.
    std::vector<std::string> requests() const
    {
        std::vector<std::string> sent;
        std::istringstream lines(trace_.str());
        for (std::string line; std::getline(lines, line);)
            if (const size_t at = line.find("COM1 > "); at != std::string::npos) sent.push_back(line.substr(at + 7));
        return sent;
    }

    // Compares the screen with reference/<name>.png.
    void expectScreen(const std::string& name)
    {
        const capture::Comparison c = test::compareScreen(
            capture::imageOf(panel_->screen()), std::string(PANEL_TEST_SOURCE_DIR) + "/reference/" + name + ".png");
        EXPECT_TRUE(c.matches) << c.message;
    }

    std::unique_ptr<test::SlaveProcess> slave_;
    std::ostringstream trace_;
    std::unique_ptr<sim::Panel> panel_;
};

TEST_F(Monitor, StartScreenIsWhiteWithSevenOutlinedLabelsNamedAsDesigned)
{
    start({});
    EXPECT_EQ(labelTexts(), kInitialTexts);
    const sim::Framebuffer& fb = panel().screen();
    const auto rgb = [&](int x, int y) { return sim::Framebuffer::toRgb(fb.pixel(x, y)); };
    EXPECT_EQ(rgb(0, 0), 0xFFFFFFu);
    EXPECT_EQ(rgb(319, 239), 0xFFFFFFu);
    for (const char* label : kLabels) {
        const auto coordinate = [&](uint32_t offset) { return static_cast<int16_t>(panel().read16(label, offset)); };
        const int xMin = coordinate(20), yMin = coordinate(22), xMax = coordinate(24), yMax = coordinate(26);
        EXPECT_EQ(rgb(xMin, yMin) | rgb(xMax, yMin) | rgb(xMin, yMax) | rgb(xMax, yMax), 0u) << label << " outline";
        EXPECT_EQ(rgb(xMin + 1, yMin + 1) & rgb(xMin - 1, yMin - 1), 0xFFFFFFu) << label << " inside and outside";
    }
    expectScreen("start");
    EXPECT_EQ(requests(), std::vector<std::string>{});
}

TEST_F(Monitor, FirstTimerPeriodShowsTheRegistersAndEachHundredTicksSendOneRead)
{
    const Values values = {2024, 5, 17, 5, 10, 3, 65535};
    start({"--values", valuesArg(values)});
    runUntil(980 * kMs);
    EXPECT_EQ(labelTexts(), kInitialTexts) << "nothing read before tick 99";
    runUntil(1000 * kMs);
    EXPECT_EQ(labelTexts(), texts(values));
    expectScreen("values");

    runUntil(5050 * kMs);
    EXPECT_EQ(requests(), std::vector<std::string>(5, kReadRequest));
    const auto exchanges = panel().resident().callsOf("uart_BinSendCmd");
    ASSERT_EQ(exchanges.size(), 5u);
    for (size_t i = 0; i < exchanges.size(); ++i)
        EXPECT_EQ(exchanges[i].timeNs / sim::kTickPeriodNs, 99 + 100 * i) << "the tick of exchange " << i + 1;
}

TEST_F(Monitor, EachFaultKeepsThePreviousValuesAndTheNextGoodReplyShowsItsOwn)
{
    // Request k answers set k when it gets a reply at all. The slow reply
    // (past the panel's 500 ms) reaches the line while the next request
    // waits or before it is sent, so that request reads either the late
    // reply or its own: both carry set 10.
    std::vector<Values> sets;
    for (uint16_t k = 1; k <= 12; ++k) {
        const uint16_t base = k == 11 ? 10 : k;
        sets.push_back({uint16_t(1000 * base), uint16_t(base), 0, 9, 255, 7, uint16_t(65535 - base)});
    }
    const char* faults[] = {nullptr, "no-reply", nullptr, "bad-crc",   nullptr, "wrong-slave",
                            nullptr, "exception", nullptr, "slow", nullptr, nullptr};
    std::vector<std::string> args = {"--slow-ms", "700"};
    for (size_t k = 0; k < sets.size(); ++k) {
        args.insert(args.end(), {"--values", valuesArg(sets[k])});
        if (faults[k]) args.insert(args.end(), {"--fault", std::to_string(k + 1) + ":" + faults[k]});
    }
    start(args);

    std::vector<std::string> shown = kInitialTexts;
    for (size_t k = 0; k < sets.size(); ++k) {
        runUntil((1000 + 1000 * k) * kMs);
        if (!faults[k]) shown = texts(sets[k]);
        EXPECT_EQ(labelTexts(), shown) << "after request " << k + 1 << (faults[k] ? " with " : "")
                                       << (faults[k] ? faults[k] : "");
    }
    EXPECT_EQ(requests().size(), sets.size());
}

TEST_F(Monitor, AReplyPastTheTimeoutIsNeverTakenForTheNextRequestsAnswer)
{
    // Faster than real time, the next request follows the failed one by a
    // few wall milliseconds, long before the slow reply comes.
    const Values late = {1, 1, 1, 1, 1, 1, 1};
    const Values own = {2, 2, 2, 2, 2, 2, 2};
    start({"--slow-ms", "700", "--fault", "1:slow", "--values", valuesArg(late), "--values", valuesArg(own)});
    runUntil(1000 * kMs);
    EXPECT_EQ(labelTexts(), kInitialTexts) << "the first read timed out";
    runUntil(2000 * kMs);
    EXPECT_EQ(labelTexts(), texts(own)) << "the second read shows its own reply";
    EXPECT_EQ(requests().size(), 2u);
}

TEST_F(Monitor, ScanHandlerRunsOnEveryTenthTick)
{
    start({"--values", "1,2,3,4,5,6,7"});
    std::vector<uint32_t> scanTicks;
    panel().machine().addBreakpoint(panel().symbol("default_timer_proc") & ~1u,
                                    [&] { scanTicks.push_back(panel().read32("g_TimerTicksCount")); });
    runUntil(2055 * kMs);
    std::vector<uint32_t> expected;
    for (uint32_t tick = 10; tick <= 200; tick += 10) expected.push_back(tick);
    EXPECT_EQ(scanTicks, expected);
    EXPECT_EQ(labelTexts(), texts({1, 2, 3, 4, 5, 6, 7}));
}

// globalContext is private to the frame's module and nothing draws through
// it, so only the image shows it. The canvas is made smaller than the screen
// when InitWidget1 is entered, so that a clip to the canvas differs from the
// display's.
TEST(MonitorContext, InitSetsTheFrameContextOnTheCanvasDisplayClippedToTheCanvas)
{
    sim::Panel panel{PANEL_APP_ELF};
    sim::Machine& m = panel.machine();
    const uint32_t canvasPosition = panel.symbol("CanvasFrame1") + 20;
    const int16_t clip[4] = {8, 16, 200, 100};
    m.addBreakpoint(panel.symbol("InitWidget1"), [&] { m.write(canvasPosition, clip, sizeof clip); });

    panel.boot();

    EXPECT_EQ(panel.read32("globalContext", 0), 28u) << "Size";
    EXPECT_EQ(panel.read32("globalContext", 4), panel.symbol("g_sDisplayDriverROM")) << "Display";
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(static_cast<int16_t>(panel.read16("globalContext", 8 + 2 * i)), clip[i]) << "Clip coordinate " << i;
    EXPECT_EQ(panel.read32("globalContext", 24), 0u) << "no Font";
}

}  // namespace
