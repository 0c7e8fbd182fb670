// Adding and removing widgets under the root, and the capture a removal clears.

#include <sstream>

#include "widget_fixture.h"

namespace {

// Drives the widget tree with short text operations and reads it back as text, so a test row can
// state both as strings. The four probes are members, so their addresses stay the same when
// reset() assigns them afresh.
class Tree : public WidgetRuntime {
protected:
    Probe a = probe("A"), a1 = probe("A1"), b = probe("B"), c = probe("C");

    void reset()
    {
        // resetRuntime() restores only the globals. The probes are rebuilt as well, since their
        // Parent, Next and Child links would otherwise still describe the previous row's tree.
        resetRuntime();
        a = probe("A"), a1 = probe("A1"), b = probe("B"), c = probe("C");
    }

    Widget* named(const std::string& name)
    {
        if (name == "root") return &g_sRoot;
        for (Probe* p : {&a, &a1, &b, &c})
            if (name == p->name) return &p->base;
        // ADD_FAILURE does not stop the test, so a misspelt name is reported and the caller goes
        // on with null.
        ADD_FAILURE() << "no widget " << name;
        return nullptr;
    }
    std::string nameOf(const Widget* w) const
    {
        if (w == nullptr) return "null";
        if (w == &g_sRoot) return "root";
        // The cast holds because base sits at offset 0 of Probe and every widget here other than
        // the root is a Probe.
        return reinterpret_cast<const Probe*>(w)->name;
    }

    // "add P W" or "remove W".
    void run(const std::string& op)
    {
        std::istringstream in(op);
        std::string verb, first, second;
        in >> verb >> first >> second;
        // For "remove A" the third word is missing, so second stays empty and is not looked up.
        // Any verb other than "add" is run as a removal.
        if (verb == "add")
            RAM_WidgetAdd(named(first), named(second));
        else
            RAM_WidgetRemove(named(first));
    }

    // The subtree of `w` written as name(children...); a child whose Parent is
    // not its list's owner is marked with '!'.
    std::string describe(const Widget* w) const
    {
        std::string text = nameOf(w);
        if (w->Child == nullptr) return text;
        text += "(";
        // Follows Child down and Next across: A with child A1, then B, under the root reads
        // "root(A(A1) B)". A wrong Parent in B alone would give "root(A(A1) B!)".
        for (const Widget* child = w->Child; child != nullptr; child = child->Next) {
            if (child != w->Child) text += " ";
            text += describe(child) + (child->Parent == w ? "" : "!");
        }
        return text + ")";
    }
};

TEST_F(Tree, AddAndRemoveRewriteOnlyTheLinks)
{
    struct Case {
        const char* what;
        std::vector<std::string> ops;
        const char* tree;     // the root's subtree afterwards
        const char* removed;  // the last removed widget: "subtree ^parent >next", or "" for none
    };
    const Case cases[] = {
        {"an add to a childless parent makes the first child", {"add root A"}, "root(A)", ""},
        {"a second add appends", {"add root A", "add root B"}, "root(A B)", ""},
        {"a re-add keeps the child list", {"add root A", "add root B", "add root C", "add root A"}, "root(A B C)",
         ""},
        {"a widget is added with its subtree", {"add A A1", "add root A", "add root B"}, "root(A(A1) B)", ""},
        {"removing the first child promotes its next",
         {"add root A", "add A A1", "add root B", "remove A"}, "root(B)", "A(A1) ^root >null"},
        {"removing a middle child links its neighbours",
         {"add root A", "add root B", "add root C", "remove B"}, "root(A C)", "B ^root >null"},
        {"removing the last child", {"add root A", "add root B", "remove B"}, "root(A)", "B ^root >null"},
        {"removing a grandchild", {"add root A", "add A A1", "add root B", "remove A1"}, "root(A B)",
         "A1 ^A >null"},
        {"a second removal changes nothing",
         {"add root A", "add root B", "add root C", "remove B", "remove B"}, "root(A C)", "B ^root >null"},
        {"removing the root changes nothing", {"add root A", "add root B", "remove root"}, "root(A B)",
         "root(A B) ^null >null"},
        {"removing a widget never added changes nothing", {"add root A", "remove B"}, "root(A)", "B ^null >null"},
        {"a removed widget can be added again with its subtree",
         {"add root A", "add A A1", "add root B", "remove A", "add root A"}, "root(B A(A1))", ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        reset();
        std::string lastRemoved;
        for (const std::string& op : test.ops) {
            run(op);
            // "remove " has 7 characters, so substr(7) leaves the bare name. A later add clears
            // it, which limits the check of the detached widget to rows that end in a removal.
            if (op.rfind("remove ", 0) == 0) lastRemoved = op.substr(7);
            if (op.rfind("add ", 0) == 0) lastRemoved.clear();
        }
        EXPECT_EQ(describe(&g_sRoot), test.tree);
        if (!lastRemoved.empty()) {
            const Widget* w = named(lastRemoved);
            // A removed widget keeps its Parent and its own children but loses its Next: after B
            // leaves root(A B C) it reads "B ^root >null".
            EXPECT_EQ(describe(w) + " ^" + nameOf(w->Parent) + " >" + nameOf(w->Next), test.removed);
        }
    }
}

TEST_F(Tree, RemovalClearsTheCaptureOnlyWhenItBecomesUnreachable)
{
    struct Case {
        const char* captured;
        const char* removed;
        bool captureKept;
    };
    // Each row starts from root(A(A1) B). The capture goes when its holder is removed itself or
    // lies below the removed widget, as A1 does under A; removing a child or a sibling of the
    // holder leaves it.
    const Case cases[] = {
        {"A1", "A1", false}, {"A1", "A", false}, {"A", "A", false},
        {"A1", "B", true},   {"A", "A1", true},  {"B", "A", true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string("capture ") + test.captured + ", remove " + test.removed);
        reset();
        for (const char* op : {"add root A", "add A A1", "add root B"}) run(op);
        // Set directly, without a press, and only after reset(), which nulls it.
        g_pPointerWidget = named(test.captured);
        run(std::string("remove ") + test.removed);
        EXPECT_EQ(g_pPointerWidget, test.captureKept ? named(test.captured) : nullptr);
    }
}

}  // namespace
