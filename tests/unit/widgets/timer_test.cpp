// The timer widget's message procedure.

#include "widget_fixture.h"

namespace {

// OnExecute is a plain function pointer without a user argument, so onExecute records into a
// static vector. It outlives each fixture object, so the constructor empties it before every test.
class Timer : public WidgetRuntime {
protected:
    static inline std::vector<Widget*> executed;

    TimerWidget timer{{sizeof(TimerWidget), nullptr, nullptr, nullptr, nullptr, {0, 0, 0, 0}, TimerMsgProc},
                      TIMER_ENABLED, 1000, onExecute};

    Timer() { executed.clear(); }
    static void onExecute(Widget* widget) { executed.push_back(widget); }
};

TEST_F(Timer, TimerMessageRunsTheCallbackOnlyWhenEnabledAndSetAndIsAlwaysClaimed)
{
    struct Case {
        const char* what;
        uint32_t flags;
        bool callback;
        uint32_t message;
        uint32_t result;
        size_t calls;
    };
    const Case cases[] = {
        {"enabled timer", TIMER_ENABLED, true, MSG_TIMER, 1, 1},
        {"disabled timer", 0, true, MSG_TIMER, 1, 0},
        {"enabled timer without callback", TIMER_ENABLED, false, MSG_TIMER, 1, 0},
        {"paint draws nothing but is claimed", TIMER_ENABLED, true, MSG_PAINT, 1, 0},
        {"a press is not claimed", TIMER_ENABLED, true, MSG_POINTER_DOWN, 0, 0},
        {"a scan is not claimed", TIMER_ENABLED, true, MSG_SCAN, 0, 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // One timer and one record serve all the rows, so a call left over from the previous row
        // would be counted in this one.
        executed.clear();
        timer.Flags = test.flags;
        timer.OnExecute = test.callback ? onExecute : nullptr;
        EXPECT_EQ(TimerMsgProc(&timer.Base, test.message, 0, 0), test.result);
        // The count constructor gives {&timer.Base} for 1 call and an empty vector for 0, so the
        // number of calls and the widget passed are checked together.
        EXPECT_EQ(executed, std::vector<Widget*>(test.calls, &timer.Base));
    }
}

TEST_F(Timer, NeverTakesPointerCapture)
{
    RAM_WidgetAdd(&g_sRoot, &timer.Base);
    // The expected 0 means that neither the timer nor the root claimed the press.
    EXPECT_EQ(RAM_WidgetMessageSendPostOrder(&g_sRoot, MSG_POINTER_DOWN, 5, 5, 1), 0u);
    EXPECT_EQ(g_pPointerWidget, nullptr);
}

}  // namespace
