/*
 * Puts recording fakes in place of the panel's widget, message-queue and serial function pointers
 * for the length of a test, and restores the saved originals afterwards. The fakes are static
 * functions that reach the running fixture through one shared pointer, so they work only between
 * SetUp and TearDown. Each call adds a line to a common log, which shows the order across widgets,
 * queue and serial port. Serial requests are answered by an exchangeable peer, and createLog and
 * freeLog build the lines expected when a frame is created and freed.
 */
#include "frame_fixture.h"

#include <cstdio>

#include "panel/fieldbus.h"

namespace test {

namespace {

struct Named {
    const Widget* widget;
    const char* name;
};

// Widgets are recognised by address, so one missing here is logged as "unknown widget".
const Named kWidgets[] = {
    {&g_sRoot, "g_sRoot"},   {&CanvasFrame1.Base, "CanvasFrame1"}, {&Year4.Base, "Year4"},
    {&Month5.Base, "Month5"}, {&Day6.Base, "Day6"},                 {&Week7.Base, "Week7"},
    {&Hour8.Base, "Hour8"},  {&Minute9.Base, "Minute9"},           {&Second10.Base, "Second10"},
    {&Timer11.Base, "Timer11"},
};

std::string messageName(uint32_t message)
{
    switch (message) {
    case MSG_SCAN: return "MSG_SCAN";
    case MSG_PAINT: return "MSG_PAINT";
    case MSG_TIMER: return "MSG_TIMER";
    default: return "message " + std::to_string(message);
    }
}

std::string hexHandle(uint32_t handle)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", handle);
    return text;
}

// The order is shared by the saved texts and labelTexts; the array of seven texts in Saved must
// match this length.
CanvasWidget* const kLabels[] = {&Year4, &Month5, &Day6, &Week7, &Hour8, &Minute9, &Second10};

}  // namespace

// Everything the tests change, as it was before them.
struct FrameFixture::Saved {
    tWidgetAddFn add = WidgetAdd;
    tWidgetRemoveFn remove = WidgetRemove;
    tWidgetQueueAddFn queueAdd = WidgetMessageQueueAdd;
    tWidgetQueueProcessExFn processEx = WidgetMessageQueueProcessEx;
    tRegisterNullWidgetMsgProcFn registerNull = RegisterNullWidgetMsgProc;
    tUartOpenFn open = uart_Open;
    tUartCloseFn close = uart_Close;
    tUartBinSendCmdFn exchange = uart_BinSendCmd;
    DisplayDriver display = g_sDisplayDriverROM;
    // Only the pointers are kept, not the characters they point to.
    std::array<const char*, 7> texts{};
    Saved()
    {
        for (size_t i = 0; i < texts.size(); ++i) texts[i] = kLabels[i]->Text;
    }
};

FrameFixture* FrameFixture::current = nullptr;

const FrameFixture::Saved& FrameFixture::initial()
{
    static const Saved state;  // taken before the first test changes anything
    return state;
}

void FrameFixture::SetUp()
{
    // Called for its side effect: the first call captures the originals, so it has to come before
    // the assignments below. Later calls change nothing.
    initial();
    current = this;
    WidgetAdd = fakeAdd;
    WidgetRemove = fakeRemove;
    WidgetMessageQueueAdd = fakeQueueAdd;
    WidgetMessageQueueProcessEx = fakeProcessEx;
    RegisterNullWidgetMsgProc = fakeRegisterNull;
    uart_Open = fakeOpen;
    uart_Close = fakeClose;
    uart_BinSendCmd = fakeExchange;
    g_sDisplayDriverROM = *display.driver();
    g_TimerTicksCount = 0;
    _CurrentFrame = 0;
    table_init_flag = 0;
    h = 0;
    for (uint16_t& v : AI_value) v = 0;
    for (CanvasWidget*& label : date_time) label = nullptr;
}

void FrameFixture::TearDown()
{
    const Saved* saved = &initial();
    WidgetAdd = saved->add;
    WidgetRemove = saved->remove;
    WidgetMessageQueueAdd = saved->queueAdd;
    WidgetMessageQueueProcessEx = saved->processEx;
    RegisterNullWidgetMsgProc = saved->registerNull;
    uart_Open = saved->open;
    uart_Close = saved->close;
    uart_BinSendCmd = saved->exchange;
    g_sDisplayDriverROM = saved->display;
    for (size_t i = 0; i < saved->texts.size(); ++i) kLabels[i]->Text = saved->texts[i];
    g_TimerTicksCount = 0;
    _CurrentFrame = 0;
    table_init_flag = 0;
    // Cleared last, when the slots no longer lead to the fakes that dereference it.
    current = nullptr;
}

std::string FrameFixture::name(const Widget* widget)
{
    if (widget == nullptr) return "null widget";
    for (const Named& n : kWidgets)
        if (n.widget == widget) return n.name;
    return "unknown widget";
}

std::vector<std::string> FrameFixture::labelTexts()
{
    std::vector<std::string> texts;
    // Copies the characters, so the result stays as it is when a label changes later. Each label
    // needs a non-null text.
    for (const CanvasWidget* label : kLabels) texts.emplace_back(label->Text);
    return texts;
}

// Hands over the log and leaves it empty, so each call returns just the lines added since the one
// before.
std::vector<std::string> FrameFixture::takeLog() { return std::exchange(log_, {}); }
std::vector<QueuedCall> FrameFixture::takeQueued() { return std::exchange(queued_, {}); }

Peer FrameFixture::reply(const std::array<uint16_t, 7>& values)
{
    // The values are captured by copy, so the peer may outlive the caller's array.
    return [values](const std::vector<uint8_t>& request, uint8_t* reply, uint32_t replyLength) -> uint32_t {
        // Seven registers make 3 header bytes, 14 data bytes and 2 CRC bytes. A buffer of another
        // length is refused before anything is written.
        if (replyLength != 19) return 0;
        // Slave and function are echoed from the request, so the reply suits whichever of them the
        // caller used.
        reply[0] = request[0];
        reply[1] = request[1];
        reply[2] = 14;
        for (size_t i = 0; i < values.size(); ++i) {
            // Data goes high byte first, 0x0102 as 01 02, while the CRC over the first 17 bytes is
            // appended low byte first.
            reply[3 + 2 * i] = static_cast<uint8_t>(values[i] >> 8);
            reply[4 + 2 * i] = static_cast<uint8_t>(values[i] & 0xFF);
        }
        const uint32_t crc = CRC16(reply, 17);
        reply[17] = static_cast<uint8_t>(crc & 0xFF);
        reply[18] = static_cast<uint8_t>(crc >> 8);
        return 1;
    };
}

std::vector<std::string> FrameFixture::createLog(uint32_t handle)
{
    std::vector<std::string> lines = {"uart_Open COM1,19200,N,8,1 -> " + hexHandle(handle)};
    for (const char* w : {"CanvasFrame1", "Year4", "Month5", "Day6", "Week7", "Hour8", "Minute9", "Second10",
                          "Timer11"})
        lines.push_back(std::string("WidgetAdd g_sRoot ") + w);
    lines.push_back("queue g_sRoot MSG_PAINT");
    lines.push_back("process MSG_PAINT");
    return lines;
}

std::vector<std::string> FrameFixture::freeLog(uint32_t handle)
{
    // Widgets are removed in the order they were added, and the port is closed after the last of
    // them.
    std::vector<std::string> lines;
    for (const char* w : {"CanvasFrame1", "Year4", "Month5", "Day6", "Week7", "Hour8", "Minute9", "Second10",
                          "Timer11"})
        lines.push_back(std::string("WidgetRemove ") + w);
    lines.push_back("uart_Close " + hexHandle(handle));
    return lines;
}

void FrameFixture::fakeAdd(Widget* parent, Widget* widget)
{
    current->log_.push_back("WidgetAdd " + name(parent) + " " + name(widget));
}

void FrameFixture::fakeRemove(Widget* widget) { current->log_.push_back("WidgetRemove " + name(widget)); }

uint32_t FrameFixture::fakeQueueAdd(Widget* widget, uint32_t message, uint32_t param1, uint32_t param2,
                                    uint32_t postOrder, uint32_t stop)
{
    // The log line names only the widget and the message; the parameters, post order and stop flag
    // are kept in queued_ for tests that check them.
    current->queued_.push_back({widget, message, param1, param2, postOrder, stop});
    current->log_.push_back("queue " + name(widget) + " " + messageName(message));
    return 1;
}

void FrameFixture::fakeProcessEx(uint32_t message) { current->log_.push_back("process " + messageName(message)); }

void FrameFixture::fakeRegisterNull(tWidgetMsgProc proc)
{
    current->nullHandler = proc;
    current->log_.push_back("RegisterNullWidgetMsgProc");
}

uint32_t FrameFixture::fakeOpen(const char* settings)
{
    // Each open takes the next number, so a frame that is opened again gets a different handle,
    // and closing an old one shows in the log.
    const uint32_t handle = current->nextHandle_++;
    current->log_.push_back(std::string("uart_Open ") + settings + " -> " + hexHandle(handle));
    return handle;
}

uint32_t FrameFixture::fakeClose(uint32_t handle)
{
    current->log_.push_back("uart_Close " + hexHandle(handle));
    return 1;
}

uint32_t FrameFixture::fakeExchange(uint32_t handle, const uint8_t* request, uint32_t requestLength,
                                    uint8_t* response, uint32_t responseLength)
{
    // The bytes are copied because the request buffer belongs to the caller. The peer reads the
    // stored copy, and without a peer the exchange returns 0, a failure.
    current->requests.emplace_back(request, request + requestLength);
    current->exchangeHandles.push_back(handle);
    return current->peer ? current->peer(current->requests.back(), response, responseLength) : 0;
}

}  // namespace test
