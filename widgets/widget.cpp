// Module widget: the image's own widget runtime, the initial values of the
// widget slots. The tree under g_sRoot, pre-order and post-order delivery
// with pointer capture and the touch beep, and the 16-entry message queue.

#include <atomic>

#include "panel/services.h"
#include "port.h"

namespace {

// ---- walks -----------------------------------------------------------------
// Both walks follow only Parent, Next and Child and read a widget's links after
// its visit has returned. A visit returns true to end the walk there.

Widget* firstLeaf(Widget* widget)
{
    while (widget->Child != nullptr) widget = widget->Child;
    return widget;
}

// Visits the descendants of `top`, each before its children; `top` itself is
// not visited. Returns the widget whose visit ended the walk, or null.
template <typename Visit>
Widget* walkPreOrderBelow(Widget* top, Visit visit)
{
    Widget* widget = top->Child;
    while (widget != nullptr) {
        if (visit(widget)) return widget;
        if (widget->Child != nullptr) {
            widget = widget->Child;
            continue;
        }
        while (widget->Next == nullptr) {
            widget = widget->Parent;
            if (widget == top || widget == nullptr) return nullptr;
        }
        widget = widget->Next;
    }
    return nullptr;
}

// Visits the subtree of `from` children first, `from` after them, then the
// subtrees of its later siblings, and ends on climbing to `from`'s parent.
// Returns the widget whose visit ended the walk, or null.
template <typename Visit>
Widget* walkPostOrder(Widget* from, Visit visit)
{
    Widget* const end = from->Parent;
    Widget* widget = firstLeaf(from);
    for (;;) {
        if (visit(widget)) return widget;
        if (widget->Next != nullptr) {
            widget = firstLeaf(widget->Next);
        } else {
            widget = widget->Parent;
            if (widget == end || widget == nullptr) return nullptr;
        }
    }
}

bool reachableFromRoot(const Widget* sought)
{
    return walkPostOrder(&g_sRoot, [sought](Widget* widget) { return widget == sought; }) != nullptr;
}

// ---- queue helpers ---------------------------------------------------------
// The tick adds from an interrupt while the thread drains: every access to an
// index is a real load or store, and an entry is complete in memory before
// g_ulMQWrite moves past it.

constexpr uint32_t kIndexMask = MQ_ENTRIES - 1;

uint32_t loadIndex(const uint32_t& index) { return *static_cast<const volatile uint32_t*>(&index); }

void storeIndex(uint32_t& index, uint32_t value) { *static_cast<volatile uint32_t*>(&index) = value; }

QueuedMessage copyEntry(uint32_t index)
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const QueuedMessage entry = g_pMQ[index];
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return entry;
}

// Frees the adders' mutex and passes `result` on.
uint32_t releaseQueue(uint32_t result)
{
    WidgetMutexPut(&g_ucMQMutex);
    return result;
}

void deliver(const QueuedMessage& entry)
{
    const tWidgetSendFn send =
        (entry.Flags & MQ_POST_ORDER) != 0 ? WidgetMessageSendPostOrder : WidgetMessageSendPreOrder;
    send(entry.Widget, entry.Message, entry.Param1, entry.Param2, (entry.Flags & MQ_STOP_ON_CLAIM) != 0 ? 1 : 0);
}

}  // namespace

extern "C" {

// ---- state -------------------------------------------------------------------

constinit tWidgetMsgProc pfnNullWidgetMsgProc = nullptr;
constinit Widget* g_pPointerWidget = nullptr;
constinit uint32_t g_bTouchBeep = 0;
constinit QueuedMessage g_pMQ[MQ_ENTRIES] = {};
constinit uint32_t g_ulMQRead = 0;
constinit uint32_t g_ulMQWrite = 0;
constinit uint8_t g_ucMQMutex = 0;

// ---- tree --------------------------------------------------------------------

uint32_t WidgetDefaultMsgProc(Widget*, uint32_t, uint32_t, uint32_t) { return 0; }

void RAM_WidgetAdd(Widget* parent, Widget* widget)
{
    widget->Parent = parent;
    if (parent->Child == nullptr) {
        parent->Child = widget;
        return;
    }
    Widget* last = parent->Child;
    for (;;) {
        if (last == widget) return;  // already a child: its place stays
        if (last->Next == nullptr) break;
        last = last->Next;
    }
    last->Next = widget;
}

void RAM_WidgetRemove(Widget* widget)
{
    Widget* const parent = widget->Parent;
    if (parent == nullptr) return;
    if (walkPostOrder(parent, [widget](Widget* w) { return w == widget; }) == nullptr) return;

    if (parent->Child == widget) {
        parent->Child = widget->Next;
    } else {
        Widget* before = parent->Child;
        while (before != nullptr && before->Next != widget) before = before->Next;
        if (before == nullptr) return;  // found, but not in its parent's child list
        before->Next = widget->Next;
    }
    if (g_pPointerWidget != nullptr && !reachableFromRoot(g_pPointerWidget)) g_pPointerWidget = nullptr;
    widget->Next = nullptr;
}

// ---- delivery ----------------------------------------------------------------

uint32_t RAM_WidgetMessageSendPreOrder(Widget* widget, uint32_t message, uint32_t param1, uint32_t param2,
                                       uint32_t stop)
{
    if (widget == nullptr)
        return pfnNullWidgetMsgProc != nullptr ? pfnNullWidgetMsgProc(nullptr, message, param1, param2) : 0;

    uint32_t result = widget->MsgProc(widget, message, param1, param2);
    if (result != 0 && stop != 0) return result;

    const Widget* claimant = walkPreOrderBelow(widget, [&](Widget* w) {
        result = w->MsgProc(w, message, param1, param2);
        return result != 0 && stop != 0;
    });
    return claimant != nullptr ? result : 0;
}

uint32_t RAM_WidgetMessageSendPostOrder(Widget* widget, uint32_t message, uint32_t param1, uint32_t param2,
                                        uint32_t stop)
{
    if (widget == nullptr && pfnNullWidgetMsgProc != nullptr)
        return pfnNullWidgetMsgProc(nullptr, message, param1, param2);

    // Moves and the release go to the captured widget alone, wherever it is.
    if (message == MSG_POINTER_MOVE || message == MSG_POINTER_UP) {
        Widget* const captured = g_pPointerWidget;
        if (captured == nullptr) return 0;
        const uint32_t result = captured->MsgProc(captured, message, param1, param2);
        if (message == MSG_POINTER_UP) g_pPointerWidget = nullptr;
        return result;
    }
    if (widget == nullptr) return 0;

    uint32_t result = 0;
    const Widget* claimant = walkPostOrder(widget, [&](Widget* w) {
        result = w->MsgProc(w, message, param1, param2);
        if (message == MSG_POINTER_DOWN && result != 0) {
            if (g_bTouchBeep != 0) hmi_Beep();
            // A claim in a subtree that is not attached takes no capture.
            g_pPointerWidget = reachableFromRoot(w) ? w : nullptr;
        }
        return result != 0 && stop != 0;
    });
    return claimant != nullptr ? result : 0;
}

void RAM_RegisterNullWidgetMsgProc(tWidgetMsgProc proc) { pfnNullWidgetMsgProc = proc; }

void RAM_hmi_TurnTouchBeep(uint32_t on) { g_bTouchBeep = on; }

// ---- mutex -------------------------------------------------------------------

void RAM_WidgetMutexInit(uint8_t* mutex) { *static_cast<volatile uint8_t*>(mutex) = 0; }

uint32_t RAM_WidgetMutexGet(uint8_t* mutex)
{
    const uint32_t held = port_LoadExclusive8(mutex);
    if (held != 0) return held;
    return port_StoreExclusive8(mutex, 1);
}

void RAM_WidgetMutexPut(uint8_t* mutex)
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    *static_cast<volatile uint8_t*>(mutex) = 0;
}

// ---- queue -------------------------------------------------------------------

uint32_t RAM_WidgetMessageQueueAdd(Widget* widget, uint32_t message, uint32_t param1, uint32_t param2,
                                   uint32_t postOrder, uint32_t stop)
{
    if (WidgetMutexGet(&g_ucMQMutex) != 0) return 0;

    const uint32_t read = loadIndex(g_ulMQRead);
    const uint32_t write = loadIndex(g_ulMQWrite);

    // Consecutive moves share one entry holding the latest position, even in
    // a full queue.
    if (message == MSG_POINTER_MOVE && read != write) {
        QueuedMessage& newest = g_pMQ[(write - 1) & kIndexMask];
        if (newest.Message == MSG_POINTER_MOVE) {
            newest.Param1 = param1;
            newest.Param2 = param2;
            return releaseQueue(1);
        }
    }

    const uint32_t next = (write + 1) & kIndexMask;
    if (next == read) return releaseQueue(0);  // full

    // Most adders pass neither flag; they skip the two tests.
    uint32_t flags = 0;
    if ((postOrder | stop) != 0)
        flags = (postOrder != 0 ? uint32_t{MQ_POST_ORDER} : 0u) | (stop != 0 ? uint32_t{MQ_STOP_ON_CLAIM} : 0u);
    g_pMQ[write] = QueuedMessage{flags, widget, message, param1, param2};
    std::atomic_signal_fence(std::memory_order_seq_cst);
    storeIndex(g_ulMQWrite, next);
    return releaseQueue(1);
}

void RAM_WidgetMessageQueueProcess(void)
{
    bool scanDelivered = false;
    for (uint32_t read = loadIndex(g_ulMQRead); read != loadIndex(g_ulMQWrite); read = loadIndex(g_ulMQRead)) {
        const QueuedMessage entry = copyEntry(read);
        storeIndex(g_ulMQRead, (read + 1) & kIndexMask);
        if (entry.Message == MSG_SCAN) {
            if (scanDelivered) continue;
            scanDelivered = true;
        }
        deliver(entry);
    }
}

void RAM_WidgetMessageQueueProcessEx(uint32_t message)
{
    uint32_t i = loadIndex(g_ulMQRead);
    while (i != loadIndex(g_ulMQWrite)) {
        const QueuedMessage entry = copyEntry(i);
        i = (i + 1) & kIndexMask;
        if (entry.Message != message) continue;  // discarded for good
        storeIndex(g_ulMQRead, i);
        deliver(entry);
        i = loadIndex(g_ulMQRead);
    }
    storeIndex(g_ulMQRead, i);
}

void RAM_WidgetMessageQueueClear(void) { storeIndex(g_ulMQRead, loadIndex(g_ulMQWrite)); }

uint32_t RAM_WidgetPointerMessage(uint32_t message, int32_t x, int32_t y)
{
    return WidgetMessageQueueAdd(&g_sRoot, message, static_cast<uint32_t>(x), static_cast<uint32_t>(y), 1, 1);
}

}  // extern "C"
