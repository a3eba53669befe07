// Selections over observable lists: following the list, autoselect, single and multiple forms,
// and what observers and listeners hear.

#include "HVFramework/HVFoundation/HVSelection.h"
#include "HVFramework/Lumeq/LQArrayList.h"
#include "HVFramework/Lumeq/LQListenable.h"

#include <gtest/gtest.h>

#include <functional>

using platform::Value;

namespace {

// Records everything a selection announces in one log, in arrival order. Listener calls appear as
// "+item" and "-item". Key-value notices for both selection keys appear as "will key" before a
// change and "did key" after it.
class Watcher : public platform::Object, public ISelectionListener {
    PLATFORM_OBJECT(Watcher, platform::Object)
public:
    // Registers the watcher as a listener and as an observer. The Prior option delivers each
    // change twice, once before and once after.
    static std::shared_ptr<Watcher> on(ListSelection& selection)
    {
        auto watcher = platform::makeObject<Watcher>();
        LQ::addListener(selection, watcher);
        for (const char* key : {"selectedObjects", "selectedObject"}) {
            std::string name = key;
            watcher->observations.push_back(selection.addObserver(
                key, platform::KeyValueObservingOptions::Prior,
                [w = watcher.get(), name](const std::string&, platform::Object&, const platform::KeyValueChange& change) {
                    w->log.push_back((change.isPrior ? "will " : "did ") + name);
                }));
        }
        return watcher;
    }
    void selectionDidSelectObject(ListSelection&, const Value& object) override { log.push_back("+" + object.description()); }
    void selectionDidDeselectObject(ListSelection&, const Value& object) override { log.push_back("-" + object.description()); }

    // Joins the log with spaces and clears it, so each check sees only what happened since the
    // last take. By default, key-value notices are left out and only listener calls remain.
    std::string take(bool withObservers = false)
    {
        std::string out;
        for (const auto& entry : log) {
            if (!withObservers && (entry.rfind("will ", 0) == 0 || entry.rfind("did ", 0) == 0))
                continue;
            out += (out.empty() ? "" : " ") + entry;
        }
        log.clear();
        return out;
    }
    std::vector<std::string> log;
    std::vector<std::shared_ptr<platform::KeyValueObservation>> observations;

private:
    Watcher() = default;
};

// Joins the selected items in selection order, duplicates included: "A A B C" after selectAll with
// A already selected.
std::string selected(const ListSelection& selection)
{
    std::string out;
    for (const auto& item : selection.selectedObjects())
        out += (out.empty() ? "" : " ") + item.description();
    return out;
}

// Gives each case fresh contents for its list.
std::vector<Value> abc() { return {Value("A"), Value("B"), Value("C")}; }

} // namespace

TEST(ListSelection, BehaviourTable)
{
    // Each row runs steps on a new list A, B, C with a new selection, then gives the listener
    // calls heard and the final selection.
    const struct {
        const char* name;
        std::function<void(ListSelection&, MutableArrayList&)> steps;
        const char* heard;
        const char* selected;
    } cases[] = {
        {"autoselect is off after creation", [](auto&, auto&) {}, "", ""},
        {"turning autoselect on selects item 0", [](auto& s, auto&) { s.setAutoselect(true); }, "+A", "A"},
        {"removing the selected item deselects it; autoselect picks the new item 0",
         [](auto& s, auto& l) { s.setAutoselect(true); l.removeObjectAtIndex(0); }, "+A -A +B", "B"},
        {"emptying the list deselects everything; nothing to autoselect",
         [](auto& s, auto& l) { s.setAutoselect(true); s.selectObject("C"); l.removeAllObjects(); }, "+A +C -A -C", ""},
        {"selecting a selected item changes nothing", [](auto& s, auto&) { s.selectObject("B"); s.selectObject("B"); }, "+B", "B"},
        {"selectAll adds an already selected item again",
         [](auto& s, auto&) { s.selectObject("A"); s.selectAll(); }, "+A +A +B +C", "A A B C"},
        {"one deselect removes every equal entry",
         [](auto& s, auto&) { s.selectObject("A"); s.selectAll(); s.deselectObject("A"); }, "+A +A +B +C -A", "B C"},
        {"an item outside the list may be selected", [](auto& s, auto&) { s.selectObject("Z"); }, "+Z", "Z"},
        {"it leaves at the list's next change", [](auto& s, auto& l) { s.selectObject("Z"); l.addObject("D"); }, "+Z -Z", ""},
        {"deselectAll in selection order", [](auto& s, auto&) { s.selectObject("C"); s.selectObject("A"); s.deselectAll(); },
         "+C +A -C -A", ""},
        {"bulk forms by array", [](auto& s, auto&) { s.selectAllFromArray(abc()); s.deselectAllFromArray({Value("B"), Value("Q")}); },
         "+A +B +C -B", "A C"},
        {"deselecting an unselected item says nothing", [](auto& s, auto&) { s.deselectObject("A"); }, "", ""},
        {"nil selects nothing", [](auto& s, auto&) { s.selectObject(Value()); }, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from new objects, so one case's selection or autoselect can't carry
        // into the next.
        auto list = MutableArrayList::listWithArray(abc());
        auto selection = ListSelection::selectionWithList(list);
        auto watcher = Watcher::on(*selection);
        c.steps(*selection, *list);
        // Only listener calls are compared here; key-value notices are checked in the tests below.
        EXPECT_EQ(watcher->take(), c.heard);
        EXPECT_EQ(selected(*selection), c.selected);
    }
}

TEST(ListSelection, ReplacingTheListKeepsTheSelectionUntilItsNextChange)
{
    auto first = MutableArrayList::listWithArray(abc());
    auto selection = ListSelection::selectionWithList(first);
    selection->selectObject("B");
    auto second = MutableArrayList::listWithArray({Value("X")});
    // With autoselect off, the new list's X isn't picked when the list is replaced.
    selection->setAutoselect(false);
    // B stays selected although the new list doesn't contain it.
    selection->setList(second);
    EXPECT_EQ(selected(*selection), "B");
    // Changes to the replaced list no longer reach the selection.
    first->removeAllObjects();
    EXPECT_EQ(selected(*selection), "B") << "the old list is no longer followed";
    // The new list's first change prunes B, which it lacks, and leaves nothing selected.
    second->addObject("Y");
    EXPECT_EQ(selected(*selection), "");
}

TEST(SingleSelection, HoldsOneItem)
{
    auto list = MutableArrayList::listWithArray(abc());
    // Selecting another item first deselects the current one, so at most one is held.
    auto selection = HV::toSingleSelection(list);
    auto watcher = Watcher::on(*selection);
    selection->selectObject("A");
    selection->selectObject("B");
    EXPECT_EQ(watcher->take(), "+A -A +B") << "the deselection of A comes before the selection of B";
    EXPECT_EQ(selection->selectedObject(), Value("B"));

    selection->selectObject("C");
    // Both keys get their prior notice before the listener calls and their after notice in reverse
    // order, with selectedObjects outermost.
    EXPECT_EQ(watcher->take(true),
              "will selectedObjects will selectedObject -B +C did selectedObject did selectedObjects");
    // Nil and the null placeholder both clear the selection, each heard as a deselect of the
    // current item.
    selection->setSelectedObject(Value());
    EXPECT_TRUE(selection->selectedObject().isNil());
    selection->setSelectedObject("A");
    selection->setSelectedObject(Value::null());
    EXPECT_EQ(watcher->take(), "-C +A -A");
    EXPECT_EQ(selected(*selection), "");
    // selectAll bypasses the one-item rule: all three are selected, and selectedObject, also read
    // by key, gives the last one, C.
    selection->selectAll();
    EXPECT_EQ(selection->selectedObject(), Value("C")) << "bulk forms may leave several; the last counts";
    EXPECT_EQ(selection->valueForKey("selectedObject"), Value("C"));
}

TEST(MultipleSelection, BulkChangesAreAnnouncedTwice)
{
    auto list = MutableArrayList::listWithArray(abc());
    auto multiple = HV::toMultipleSelection(list);
    auto watcher = Watcher::on(*multiple);
    multiple->selectAll();
    // A bulk change brings two prior and two after notices for selectedObjects around the three
    // listener calls, and none for selectedObject. A single deselect brings one of each.
    EXPECT_EQ(watcher->take(true), "will selectedObjects will selectedObjects +A +B +C did selectedObjects did selectedObjects");
    multiple->deselectObject("B");
    EXPECT_EQ(watcher->take(true), "will selectedObjects -B did selectedObjects");
    // Key-value coding reads the remaining selection back as an array in order.
    EXPECT_EQ(multiple->valueForKey("selectedObjects"), Value::makeArray({"A", "C"}));
}

TEST(ListSelection, EndsWithItsOwner)
{
    auto list = MutableArrayList::listWithArray(abc());
    std::weak_ptr<ListSelection> weak;
    {
        // Only this local pointer owns the selection, even with autoselect on and the list
        // followed.
        auto selection = ListSelection::selectionWithList(list);
        selection->setAutoselect(true);
        weak = selection;
    }
    EXPECT_TRUE(weak.expired()) << "the list does not keep its selection alive";
    // This change comes after the selection is gone, so the list must no longer call into it.
    list->removeAllObjects();
}
