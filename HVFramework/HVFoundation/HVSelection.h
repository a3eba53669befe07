#pragma once
// Selections: the chosen items of an observable list, kept in the order they were chosen.
//
// A selection follows its list: when a batch of the list ends, selected items that left the list
// are deselected, and with autoselect on an empty selection over a non-empty list selects the
// list's first item. Membership and removal compare items by equality; a removal removes every
// equal entry.
//
// Changes are announced twice over: to key-value observers of "selectedObjects" (and, for a single
// selection, "selectedObject"), with a will-change before and a did-change after each public
// operation, and to listeners (ISelectionListener) per item selected or deselected.
//
// ListSelection is the general form; SingleSelection holds at most one item through its own
// selectObject (the bulk forms may still leave several; selectedObject is then the last);
// MultipleSelection wraps each bulk change in one more "selectedObjects" announcement.
//
// Ownership: a selection holds its list; the list holds it weakly as a listener. Threads: none;
// the caller's thread, and the list's for its batches.

#include "HVFramework/Lumeq/LQList.h"
#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <memory>
#include <vector>

class ListSelection;

class ISelection {
public:
    virtual ~ISelection() = default;
    virtual void selectObject(const platform::Value& object) = 0;
    virtual void deselectObject(const platform::Value& object) = 0;
    virtual bool isSelected(const platform::Value& object) const = 0;
    virtual std::vector<platform::Value> selectedObjects() const = 0;
};

// What a selection tells its listeners; both messages are optional.
class ISelectionListener {
public:
    virtual ~ISelectionListener() = default;
    virtual void selectionDidSelectObject(ListSelection& selection, const platform::Value& object)
    {
        (void)selection, (void)object;
    }
    virtual void selectionDidDeselectObject(ListSelection& selection, const platform::Value& object)
    {
        (void)selection, (void)object;
    }
};

class ListSelection : public platform::Object, public ISelection, public IListListener {
    PLATFORM_OBJECT(ListSelection, platform::Object)
public:
    static std::shared_ptr<ListSelection> selectionWithList(const std::shared_ptr<IList>& list);

    // Whether an item may be selected; every item may, unless a subclass says otherwise. It does
    // not ask whether the item is in the list.
    virtual bool canSelect(const platform::Value& object) const;

    void selectObject(const platform::Value& object) override;
    void deselectObject(const platform::Value& object) override;
    bool isSelected(const platform::Value& object) const override;
    std::vector<platform::Value> selectedObjects() const override { return selectedItems_; }

    // Every item of the list in its order (items already selected are added again).
    virtual void selectAll();
    virtual void deselectAll();
    virtual void selectAllFromArray(const std::vector<platform::Value>& objects);
    virtual void deselectAllFromArray(const std::vector<platform::Value>& objects);

    const std::shared_ptr<IList>& list() const { return list_; }
    // Keeps the current selection; autoselect does not run.
    void setList(const std::shared_ptr<IList>& list);
    bool autoselect() const { return autoselect_; }
    void setAutoselect(bool autoselect);

    void listDidChangeContent(IList& list) override;

    static void declareClass(platform::ClassDeclaration<ListSelection>& d);

protected:
    ListSelection() = default;

    // Primitives: no key-value announcement of their own.
    void addObjectToSelection(const platform::Value& object);
    void removeObjectFromSelection(const platform::Value& object);
    void addObjectsToSelection(const std::vector<platform::Value>& objects);
    void removeObjectsFromSelection(const std::vector<platform::Value>& objects);
    void autoselectIfNeeded();

    template <class S>
    static std::shared_ptr<S> makeSelection(const std::shared_ptr<IList>& list)
    {
        auto selection = platform::makeObject<S>();
        selection->setList(list);
        return selection;
    }

private:
    std::shared_ptr<IList> list_;
    bool autoselect_ = false;
    std::vector<platform::Value> selectedItems_;
};

class SingleSelection : public ListSelection {
    PLATFORM_OBJECT(SingleSelection, ListSelection)
public:
    static std::shared_ptr<SingleSelection> selectionWithList(const std::shared_ptr<IList>& list);

    // The last selected item; nil when nothing is.
    platform::Value selectedObject() const;
    // nil or the null placeholder deselects the current item; anything else selects it instead.
    void setSelectedObject(const platform::Value& object);
    // Replaces the current item: its listeners hear the deselection before the selection.
    void selectObject(const platform::Value& object) override;
    void deselectObject(const platform::Value& object) override;

    static void declareClass(platform::ClassDeclaration<SingleSelection>& d);

protected:
    SingleSelection() = default;
};

class MultipleSelection : public ListSelection {
    PLATFORM_OBJECT(MultipleSelection, ListSelection)
public:
    static std::shared_ptr<MultipleSelection> selectionWithList(const std::shared_ptr<IList>& list);

    void selectAll() override;
    void deselectAll() override;
    void selectAllFromArray(const std::vector<platform::Value>& objects) override;
    void deselectAllFromArray(const std::vector<platform::Value>& objects) override;

protected:
    MultipleSelection() = default;
};

namespace HV {
std::shared_ptr<SingleSelection> toSingleSelection(const std::shared_ptr<IList>& list);
std::shared_ptr<MultipleSelection> toMultipleSelection(const std::shared_ptr<IList>& list);
} // namespace HV
