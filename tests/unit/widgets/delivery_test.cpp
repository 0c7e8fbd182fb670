// Pre-order and post-order delivery, the null widget, pointer capture and the
// touch beep, over the root with children A (child A1) and B.

#include "widget_fixture.h"

namespace {

using Names = std::vector<std::string>;

enum class Order { Pre, Post };

// Lets one table drive both walks, since the two functions take the same arguments and differ only
// in the order of their visits.
uint32_t send(Order order, Widget* target, uint32_t message, uint32_t param1, uint32_t param2, uint32_t stop)
{
    return order == Order::Pre ? RAM_WidgetMessageSendPreOrder(target, message, param1, param2, stop)
                               : RAM_WidgetMessageSendPostOrder(target, message, param1, param2, stop);
}

class Delivery : public SmallTree {
protected:
    // Gives the root the recording procedure too, so that its own visits appear in the call list
    // beside those of its children.
    Delivery() { g_sRoot.MsgProc = probeProc; }

    // Each "name=result" gives that widget's answer; all others answer 0.
    void answer(const std::vector<std::pair<const char*, uint32_t>>& results)
    {
        // Answers stay in the probes between table rows, so they are cleared first; otherwise a
        // claim from an earlier row could stop a later walk.
        for (Probe* p : {&a, &a1, &b}) p->result = 0;
        for (const auto& [name, result] : results) probeNamed(name)->result = result;
    }
};

TEST_F(Delivery, WalksVisitTheTreeInTheirOrderAndStopAtTheFirstClaimOnlyWithTheStopFlag)
{
    struct Case {
        Order order;
        const char* target;
        uint32_t stop;
        std::vector<std::pair<const char*, uint32_t>> results;
        Names visited;
        uint32_t result;
    };
    // With the stop flag the first non-zero answer ends the walk and becomes the result: in
    // post-order with A=9 and B=6, A1 answers 0, A answers 9, and neither B nor the root is asked.
    // Without the flag the walk runs to its end and returns 0, even when widgets have claimed the
    // message.
    const Case cases[] = {
        {Order::Pre, "root", 0, {}, {"root", "A", "A1", "B"}, 0},
        {Order::Pre, "root", 0, {{"A", 5}, {"B", 6}}, {"root", "A", "A1", "B"}, 0},
        {Order::Pre, "root", 1, {}, {"root", "A", "A1", "B"}, 0},
        {Order::Pre, "root", 1, {{"A1", 5}, {"B", 6}}, {"root", "A", "A1"}, 5},
        {Order::Pre, "A", 0, {}, {"A", "A1"}, 0},
        // A target's own claim without the stop flag still reaches its children.
        {Order::Pre, "A", 0, {{"A", 7}}, {"A", "A1"}, 0},
        {Order::Pre, "A", 1, {{"A", 7}, {"A1", 8}}, {"A"}, 7},
        {Order::Pre, "B", 0, {}, {"B"}, 0},
        {Order::Post, "root", 0, {}, {"A1", "A", "B", "root"}, 0},
        {Order::Post, "root", 0, {{"A", 5}}, {"A1", "A", "B", "root"}, 0},
        {Order::Post, "root", 1, {}, {"A1", "A", "B", "root"}, 0},
        {Order::Post, "root", 1, {{"A", 9}, {"B", 6}}, {"A1", "A"}, 9},
        // From a non-root target the later sibling is reached; the parent is not.
        {Order::Post, "A", 0, {}, {"A1", "A", "B"}, 0},
        {Order::Post, "A", 1, {{"B", 3}}, {"A1", "A", "B"}, 3},
        {Order::Post, "A1", 0, {}, {"A1"}, 0},
        {Order::Post, "B", 0, {}, {"B"}, 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(test.order == Order::Pre ? "pre-order" : "post-order") + " to " + test.target +
                     (test.stop != 0 ? " with stop" : ""));
        calls.clear();
        answer(test.results);
        EXPECT_EQ(send(test.order, widgetNamed(test.target), MSG_PAINT, 10, 20, test.stop), test.result);
        EXPECT_EQ(visited(), test.visited);
        // The message code and both parameters must reach each visited widget unchanged.
        for (const Call& c : calls) EXPECT_EQ(c, (Call{c.widget, MSG_PAINT, 10, 20}));
    }
}

TEST_F(Delivery, NullTargetGoesToTheRegisteredHandlerAloneOrNowhere)
{
    struct Case {
        Order order;
        bool handler;
        uint32_t message;
        std::vector<Call> calls;
        uint32_t result;
    };
    // A message without a target is not spread over the tree. Only a pointer move with no handler
    // registered finds another receiver, the captured widget, and then that widget's answer of 4
    // is the result.
    const Case cases[] = {
        {Order::Pre, true, MSG_SCAN, {{"null", MSG_SCAN, 1, 2}}, 0x77},
        {Order::Pre, false, MSG_SCAN, {}, 0},
        {Order::Post, true, MSG_SCAN, {{"null", MSG_SCAN, 1, 2}}, 0x77},
        {Order::Post, false, MSG_SCAN, {}, 0},
        // The handler comes before the capture: it takes a null-target move.
        {Order::Post, true, MSG_POINTER_MOVE, {{"null", MSG_POINTER_MOVE, 1, 2}}, 0x77},
        {Order::Post, false, MSG_POINTER_MOVE, {{"A1", MSG_POINTER_MOVE, 1, 2}}, 4},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(test.order == Order::Pre ? "pre-order" : "post-order") +
                     (test.handler ? " with handler, message " : " without handler, message ") +
                     std::to_string(test.message));
        calls.clear();
        a1.result = 4;
        // The capture is set for every row, so the rows for MSG_SCAN also show that a captured
        // widget does not receive other messages meant for nobody.
        g_pPointerWidget = A1;
        // Registering null takes away the handler left by the row before.
        RAM_RegisterNullWidgetMsgProc(test.handler ? nullHandler : nullptr);
        EXPECT_EQ(send(test.order, nullptr, test.message, 1, 2, 1), test.result);
        EXPECT_EQ(calls, test.calls);
    }
}

TEST_F(Delivery, PressClaimTakesCaptureAndBeepsMovesAndReleaseGoToTheCapturedWidget)
{
    struct Step {
        uint32_t message;
        const char* target;
    };
    struct Case {
        const char* what;
        uint32_t beep;
        uint32_t stop;
        std::vector<std::pair<const char*, uint32_t>> results;
        const char* capturedBefore;  // null for none
        std::vector<Step> steps;
        Names visited;
        uint32_t lastResult;
        const char* capturedAfter;
        int beeps;
    };
    // A claim is a non-zero answer to a press. In the row without stop, A1 claims first and takes
    // the capture, then B claims and replaces it, so there are two beeps, B is left as the holder,
    // and the result is 0. In the move and release row, the press visits A1 and A, and then the
    // move and the release go to A alone, although they were sent to B and A1.
    const Case cases[] = {
        {"claim with the beep off", 0, 1, {{"A1", 1}}, nullptr, {{MSG_POINTER_DOWN, "root"}}, {"A1"}, 1, "A1", 0},
        {"claim with the beep on", 1, 1, {{"A1", 1}}, nullptr, {{MSG_POINTER_DOWN, "root"}}, {"A1"}, 1, "A1", 1},
        {"without stop every claim beeps and the last claimant holds the capture", 5, 0, {{"A1", 1}, {"B", 2}},
         nullptr, {{MSG_POINTER_DOWN, "root"}}, {"A1", "A", "B", "root"}, 0, "B", 2},
        {"an unclaimed press keeps the capture", 1, 1, {}, "A", {{MSG_POINTER_DOWN, "root"}},
         {"A1", "A", "B", "root"}, 0, "A", 0},
        {"move and release reach the captured widget whatever the target, release ends the capture", 0, 1,
         {{"A", 6}}, nullptr, {{MSG_POINTER_DOWN, "root"}, {MSG_POINTER_MOVE, "B"}, {MSG_POINTER_UP, "A1"}},
         {"A1", "A", "A", "A"}, 6, nullptr, 0},
        {"move and release without capture reach nobody", 0, 1, {{"A", 6}}, nullptr,
         {{MSG_POINTER_MOVE, "root"}, {MSG_POINTER_UP, "root"}}, {}, 0, nullptr, 0},
        {"a release the captured widget ignores still ends the capture", 0, 1, {}, "B", {{MSG_POINTER_UP, "root"}},
         {"B"}, 0, nullptr, 0},
        {"a move keeps the capture", 0, 1, {}, "A1", {{MSG_POINTER_MOVE, "root"}}, {"A1"}, 0, "A1", 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        calls.clear();
        beeps = 0;
        answer(test.results);
        RAM_hmi_TurnTouchBeep(test.beep);
        // The setting is kept as given: 5 stays 5 and still turns the beep on.
        EXPECT_EQ(g_bTouchBeep, test.beep);
        // Set directly for each row, because the row before may have left a widget captured.
        g_pPointerWidget = test.capturedBefore != nullptr ? widgetNamed(test.capturedBefore) : nullptr;
        // A start value that no row expects, so a result that was never assigned cannot pass.
        uint32_t result = 0xFFFF;
        // Each step overwrites the result, so lastResult describes the final message only, while
        // the visits and beeps add up over all the steps.
        for (const Step& step : test.steps)
            result = RAM_WidgetMessageSendPostOrder(widgetNamed(step.target), step.message, 3, 4, test.stop);
        EXPECT_EQ(result, test.lastResult);
        EXPECT_EQ(visited(), test.visited);
        EXPECT_EQ(g_pPointerWidget, test.capturedAfter != nullptr ? widgetNamed(test.capturedAfter) : nullptr);
        EXPECT_EQ(beeps, test.beeps);
    }
}

TEST_F(Delivery, ClaimInADetachedSubtreeBeepsButHoldsNoCapture)
{
    // Takes A out of the tree together with its child A1, which can still be reached by sending to
    // A.
    RAM_WidgetRemove(A);
    // Starting from a captured B makes the final null meaningful: the claim must have removed the
    // earlier capture, not merely failed to set a new one.
    g_pPointerWidget = B;
    a1.result = 1;
    RAM_hmi_TurnTouchBeep(1);
    EXPECT_EQ(RAM_WidgetMessageSendPostOrder(A, MSG_POINTER_DOWN, 3, 4, 1), 1u);
    // A1 claims with the stop flag set, so A itself is not visited.
    EXPECT_EQ(visited(), (Names{"A1"}));
    EXPECT_EQ(g_pPointerWidget, nullptr);
    EXPECT_EQ(beeps, 1);
}

TEST_F(Delivery, ProcedureResultsOtherThanPressesTakeNoCapture)
{
    answer({{"A1", 1}});
    // The answer is returned as it would be for a press, but a paint must leave the capture empty.
    EXPECT_EQ(RAM_WidgetMessageSendPostOrder(&g_sRoot, MSG_PAINT, 0, 0, 1), 1u);
    EXPECT_EQ(g_pPointerWidget, nullptr);
}

}  // namespace
