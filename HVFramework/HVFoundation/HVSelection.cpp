/*
 * Keeps the values selected from a list: ListSelection holds them in selectedItems_, listens to
 * its list so that values gone from it are deselected, and can pick the first item when autoselect
 * is on. Each change goes through addObjectToSelection or removeObjectFromSelection, which tell
 * ISelectionListener listeners, while the public methods wrap them in will/did change notices for
 * "selectedObjects". SingleSelection replaces the selected value on each selection and exposes the
 * last one as "selectedObject"; MultipleSelection adds a further notice pair around each bulk
 * call.
 */
#include "HVFramework/HVFoundation/HVSelection.h"

#include "HVFramework/Lumeq/LQListenable.h"

#include <algorithm>

namespace {
constexpr std::string_view kSelectedObjects = "selectedObjects";
constexpr std::string_view kSelectedObject = "selectedObject";
} // namespace

// ---- ListSelection ----

std::shared_ptr<ListSelection> ListSelection::selectionWithList(const std::shared_ptr<IList>& list)
{
    return makeSelection<ListSelection>(list);
}

void ListSelection::declareClass(platform::ClassDeclaration<ListSelection>& d)
{
    // Only a getter is declared; it builds a new array value from selectedObjects() on each read.
    d.property("selectedObjects", std::function<platform::Value(const ListSelection&)>([](const ListSelection& s) {
                   return platform::Value::makeArray(s.selectedObjects());
               }));
    d.property("autoselect", &ListSelection::autoselect, &ListSelection::setAutoselect);
}

// Every value may be selected here; selectObject and addObjectsToSelection ask this before adding.
bool ListSelection::canSelect(const platform::Value&) const { return true; }

bool ListSelection::isSelected(const platform::Value& object) const
{
    // Matches by isEqual, so an equal but distinct value counts as selected.
    return std::any_of(selectedItems_.begin(), selectedItems_.end(),
                       [&](const platform::Value& item) { return item.isEqual(object); });
}

void ListSelection::addObjectToSelection(const platform::Value& object)
{
    // No duplicate check here; callers that need one ask isSelected first. Listeners hear of the
    // value after it is stored.
    selectedItems_.push_back(object);
    LQ::notifyListeners<ISelectionListener>(*this,
                                            [&](ISelectionListener& l) { l.selectionDidSelectObject(*this, object); });
}

void ListSelection::removeObjectFromSelection(const platform::Value& object)
{
    if (object.isNil())
        return;
    // Erases every entry equal to the value, then tells listeners.
    selectedItems_.erase(std::remove_if(selectedItems_.begin(), selectedItems_.end(),
                                        [&](const platform::Value& item) { return item.isEqual(object); }),
                         selectedItems_.end());
    LQ::notifyListeners<ISelectionListener>(*this,
                                            [&](ISelectionListener& l) { l.selectionDidDeselectObject(*this, object); });
}

void ListSelection::addObjectsToSelection(const std::vector<platform::Value>& objects)
{
    // Nil values and values canSelect refuses are skipped without a notice to listeners.
    for (const auto& object : objects)
        if (!object.isNil() && canSelect(object))
            addObjectToSelection(object);
}

void ListSelection::removeObjectsFromSelection(const std::vector<platform::Value>& objects)
{
    // Only selected values are passed on, so listeners hear no deselection of values that were
    // never selected.
    for (const auto& object : objects)
        if (isSelected(object))
            removeObjectFromSelection(object);
}

void ListSelection::selectObject(const platform::Value& object)
{
    // Selecting nothing has no meaning here; only a single selection's setter gives nil one.
    if (object.isNil() || isSelected(object) || !canSelect(object))
        return;
    willChangeValueForKey(kSelectedObjects);
    addObjectToSelection(object);
    didChangeValueForKey(kSelectedObjects);
}

void ListSelection::deselectObject(const platform::Value& object)
{
    if (object.isNil() || !isSelected(object))
        return;
    willChangeValueForKey(kSelectedObjects);
    removeObjectFromSelection(object);
    didChangeValueForKey(kSelectedObjects);
}

void ListSelection::selectAllFromArray(const std::vector<platform::Value>& objects)
{
    willChangeValueForKey(kSelectedObjects);
    addObjectsToSelection(objects);
    didChangeValueForKey(kSelectedObjects);
}

void ListSelection::deselectAllFromArray(const std::vector<platform::Value>& objects)
{
    willChangeValueForKey(kSelectedObjects);
    removeObjectsFromSelection(objects);
    didChangeValueForKey(kSelectedObjects);
}

void ListSelection::selectAll()
{
    willChangeValueForKey(kSelectedObjects);
    // Without a list the notices are still sent, but nothing is added.
    if (list_)
        addObjectsToSelection(list_->allObjects());
    didChangeValueForKey(kSelectedObjects);
}

void ListSelection::deselectAll()
{
    willChangeValueForKey(kSelectedObjects);
    const auto selected = selectedItems_; // the walk removes from selectedItems_
    removeObjectsFromSelection(selected);
    didChangeValueForKey(kSelectedObjects);
}

void ListSelection::setList(const std::shared_ptr<IList>& list)
{
    // The old list is left first, so its later changes no longer deselect anything here.
    if (list_)
        LQ::removeListener(*list_, *this);
    list_ = list;
    if (list_)
        LQ::addListener(*list_, sharedFromThis());
}

void ListSelection::autoselectIfNeeded()
{
    // With autoselect on, nothing selected and a list of three, the item at index 0 gets selected;
    // an empty list selects nothing.
    if (autoselect_ && selectedItems_.empty() && list_ && list_->count() > 0)
        selectObject(list_->objectAtIndex(0));
}

void ListSelection::setAutoselect(bool autoselect)
{
    autoselect_ = autoselect;
    // Turning it on acts at once when nothing is selected; turning it off leaves the selection as
    // it is.
    autoselectIfNeeded();
}

void ListSelection::listDidChangeContent(IList& list)
{
    // Walks a copy because deselectObject erases from selectedItems_; once everything is removed,
    // autoselect may pick the list's first item again.
    const auto selected = selectedItems_;
    for (const auto& object : selected)
        if (!list.containsObject(object))
            deselectObject(object);
    autoselectIfNeeded();
}

// ---- SingleSelection ----

std::shared_ptr<SingleSelection> SingleSelection::selectionWithList(const std::shared_ptr<IList>& list)
{
    return makeSelection<SingleSelection>(list);
}

void SingleSelection::declareClass(platform::ClassDeclaration<SingleSelection>& d)
{
    d.property("selectedObject", &SingleSelection::selectedObject, &SingleSelection::setSelectedObject);
}

platform::Value SingleSelection::selectedObject() const
{
    const auto selected = selectedObjects();
    // The value added last is the selected one; an empty selection gives nil.
    return selected.empty() ? platform::Value() : selected.back();
}

void SingleSelection::setSelectedObject(const platform::Value& object)
{
    // Nil or null deselects the current value; when nothing is selected, selectedObject() is nil
    // and deselectObject returns at once.
    if (object.isNilOrNull())
        deselectObject(selectedObject());
    else
        selectObject(object);
}

void SingleSelection::selectObject(const platform::Value& object)
{
    if (object.isNil() || isSelected(object) || !canSelect(object))
        return;
    // Notices nest: "selectedObjects" opens first and closes last around the "selectedObject"
    // pair.
    willChangeValueForKey(kSelectedObjects);
    willChangeValueForKey(kSelectedObject);
    // The old value goes before the new one is added, so at most one value stays selected; with
    // nothing selected the nil value makes removal return without a notice.
    removeObjectFromSelection(selectedObject());
    addObjectToSelection(object);
    didChangeValueForKey(kSelectedObject);
    didChangeValueForKey(kSelectedObjects);
}

void SingleSelection::deselectObject(const platform::Value& object)
{
    if (object.isNil() || !isSelected(object))
        return;
    willChangeValueForKey(kSelectedObjects);
    willChangeValueForKey(kSelectedObject);
    removeObjectFromSelection(object);
    didChangeValueForKey(kSelectedObject);
    didChangeValueForKey(kSelectedObjects);
}

// ---- MultipleSelection ----

std::shared_ptr<MultipleSelection> MultipleSelection::selectionWithList(const std::shared_ptr<IList>& list)
{
    return makeSelection<MultipleSelection>(list);
}

void MultipleSelection::selectAll()
{
    // This pair encloses the one ListSelection::selectAll sends, so observers of "selectedObjects"
    // receive nested notices.
    willChangeValueForKey(kSelectedObjects);
    ListSelection::selectAll();
    didChangeValueForKey(kSelectedObjects);
}

void MultipleSelection::deselectAll()
{
    willChangeValueForKey(kSelectedObjects);
    ListSelection::deselectAll();
    didChangeValueForKey(kSelectedObjects);
}

void MultipleSelection::selectAllFromArray(const std::vector<platform::Value>& objects)
{
    willChangeValueForKey(kSelectedObjects);
    ListSelection::selectAllFromArray(objects);
    didChangeValueForKey(kSelectedObjects);
}

void MultipleSelection::deselectAllFromArray(const std::vector<platform::Value>& objects)
{
    willChangeValueForKey(kSelectedObjects);
    ListSelection::deselectAllFromArray(objects);
    didChangeValueForKey(kSelectedObjects);
}

namespace HV {

std::shared_ptr<SingleSelection> toSingleSelection(const std::shared_ptr<IList>& list)
{
    return SingleSelection::selectionWithList(list);
}

std::shared_ptr<MultipleSelection> toMultipleSelection(const std::shared_ptr<IList>& list)
{
    return MultipleSelection::selectionWithList(list);
}

} // namespace HV
