// A fixture over the image's widget runtime: recording widgets, a fake beeper
// behind the service table, and every global of the runtime reset around each
// test.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "panel/services.h"
#include "port.h"

// A widget whose procedure records each call and answers `result`.
struct Probe {
    Widget base;
    const char* name;
    uint32_t result;
};
static_assert(offsetof(Probe, base) == 0);

struct Call {
    std::string widget;  // probe name; "null" for the null widget
    uint32_t message;
    uint32_t param1;
    uint32_t param2;
    bool operator==(const Call&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Call& c)
{
    return out << c.widget << "(" << c.message << ", " << c.param1 << ", " << c.param2 << ")";
}

class WidgetRuntime : public ::testing::Test {
protected:
    static inline WidgetRuntime* current = nullptr;

    std::vector<Call> calls;
    int beeps = 0;
    std::array<uintptr_t, SVC_BEEP / 4 + 1> serviceTable{};

    WidgetRuntime()
    {
        current = this;
        serviceTable[SVC_BEEP / 4] = reinterpret_cast<uintptr_t>(&beeperEntry);
        resetRuntime();
    }
    ~WidgetRuntime() override
    {
        resetRuntime();
        g_portHost = PortHostHooks{};
        current = nullptr;
    }

    // Every global of the runtime as the image starts with it, the slots that
    // the runtime calls holding its own operations, and the fake beeper served.
    void resetRuntime()
    {
        g_sRoot = Widget{sizeof(Widget), nullptr, nullptr, nullptr, nullptr, {0, 0, 0, 0}, WidgetDefaultMsgProc};
        pfnNullWidgetMsgProc = nullptr;
        g_pPointerWidget = nullptr;
        g_bTouchBeep = 0;
        std::memset(g_pMQ, 0, sizeof g_pMQ);
        g_ulMQRead = 0;
        g_ulMQWrite = 0;
        g_ucMQMutex = 0;
        g_portHost = PortHostHooks{};
        g_portHost.serviceTable = serviceTable.data();
        port_HostClearExclusive();
        WidgetMessageSendPreOrder = RAM_WidgetMessageSendPreOrder;
        WidgetMessageSendPostOrder = RAM_WidgetMessageSendPostOrder;
        WidgetMessageQueueAdd = RAM_WidgetMessageQueueAdd;
        WidgetMutexGet = RAM_WidgetMutexGet;
        WidgetMutexPut = RAM_WidgetMutexPut;
    }

    static void beeperEntry() { ++current->beeps; }

    // Also serves as the root's procedure, recording "root" and claiming nothing.
    static uint32_t probeProc(Widget* widget, uint32_t message, uint32_t param1, uint32_t param2)
    {
        if (widget == &g_sRoot) {
            current->calls.push_back({"root", message, param1, param2});
            return 0;
        }
        const Probe* probe = reinterpret_cast<Probe*>(widget);
        current->calls.push_back({probe->name, message, param1, param2});
        return probe->result;
    }

    static uint32_t nullHandler(Widget* widget, uint32_t message, uint32_t param1, uint32_t param2)
    {
        current->calls.push_back({widget == nullptr ? "null" : "non-null widget", message, param1, param2});
        return 0x77;
    }

    static Probe probe(const char* name, uint32_t result = 0)
    {
        return Probe{{sizeof(Probe), nullptr, nullptr, nullptr, nullptr, {0, 0, 0, 0}, probeProc}, name, result};
    }

    std::vector<std::string> visited() const
    {
        std::vector<std::string> names;
        for (const Call& c : calls) names.push_back(c.widget);
        return names;
    }
};

// The root with children A (child A1) and B, added in that order.
class SmallTree : public WidgetRuntime {
protected:
    Probe a = probe("A"), a1 = probe("A1"), b = probe("B");
    Widget* const A = &a.base;
    Widget* const A1 = &a1.base;
    Widget* const B = &b.base;

    SmallTree()
    {
        RAM_WidgetAdd(&g_sRoot, A);
        RAM_WidgetAdd(A, A1);
        RAM_WidgetAdd(&g_sRoot, B);
    }

    Probe* probeNamed(const std::string& name)
    {
        for (Probe* p : {&a, &a1, &b})
            if (name == p->name) return p;
        return nullptr;
    }
    Widget* widgetNamed(const std::string& name)
    {
        if (name == "root") return &g_sRoot;
        Probe* p = probeNamed(name);
        return p != nullptr ? &p->base : nullptr;
    }
};
