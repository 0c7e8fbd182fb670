// A fixture for the frame code: every slot that frames call is replaced by
// a fake that writes one line per call into a shared log, and the serial
// exchange goes to a scripted Modbus peer.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "panel/frames.h"
#include "panel/services.h"
#include "recording_display.h"

namespace test {

using capture::DriverCall;
using capture::fill;
using capture::RecordingDisplay;

struct QueuedCall {
    Widget* widget;
    uint32_t message, param1, param2, postOrder, stop;
};

// The peer answers one exchange: it gets the request and fills the reply;
// its result is the exchange's.
using Peer = std::function<uint32_t(const std::vector<uint8_t>& request, uint8_t* reply, uint32_t replyLength)>;

class FrameFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    static std::string name(const Widget* widget);
    static std::vector<std::string> labelTexts();
    // The slot calls and queued messages since the last call, then forgotten.
    std::vector<std::string> takeLog();
    std::vector<QueuedCall> takeQueued();

    // A peer that answers a read of seven registers with `values`.
    static Peer reply(const std::array<uint16_t, 7>& values);
    // The log lines of entering frame 1 when no frame is shown.
    static std::vector<std::string> createLog(uint32_t handle);
    // The log lines of leaving frame 1.
    static std::vector<std::string> freeLog(uint32_t handle);

    RecordingDisplay display;
    Peer peer;
    std::vector<std::vector<uint8_t>> requests;  // every request sent
    std::vector<uint32_t> exchangeHandles;
    tWidgetMsgProc nullHandler = nullptr;

private:
    struct Saved;
    static const Saved& initial();
    static FrameFixture* current;
    static void fakeAdd(Widget* parent, Widget* widget);
    static void fakeRemove(Widget* widget);
    static uint32_t fakeQueueAdd(Widget* widget, uint32_t message, uint32_t param1, uint32_t param2,
                                 uint32_t postOrder, uint32_t stop);
    static void fakeProcessEx(uint32_t message);
    static void fakeRegisterNull(tWidgetMsgProc proc);
    static uint32_t fakeOpen(const char* settings);
    static uint32_t fakeClose(uint32_t handle);
    static uint32_t fakeExchange(uint32_t handle, const uint8_t* request, uint32_t requestLength, uint8_t* response,
                                 uint32_t responseLength);

    std::vector<std::string> log_;
    std::vector<QueuedCall> queued_;
    uint32_t nextHandle_ = 0x1001;
};

}  // namespace test
