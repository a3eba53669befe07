/*
 * Keeps per-object error handling in two tables attached to the receiver as associated objects:
 * handler lists keyed by error source, and the watches that follow each registered source's
 * "error" property. An error seen by a watch, or passed to handleError, goes first to that
 * source's handlers, newest first, and then to the any-source handlers. A handler may stop the
 * search, pass the error on, or delegate it to the receiver's listeners, which run the same search
 * on their own tables. Disposables and unregisterErrorSource undo additions and registrations.
 */
#include "HVFramework/HVFoundation/ErrorEvents.h"

#include "HVFramework/Lumeq/LQDeallocSignal.h"
#include "HVFramework/Lumeq/LQKeypathSignal.h"
#include "HVFramework/Lumeq/LQListenable.h"

#include <fmt/format.h>

#include <algorithm>

namespace HV {
namespace {

// The keys under which the two tables are attached to the receiver.
const platform::AssociationKey kErrorHandlerKey("errorHandler");
const platform::AssociationKey kErrorHandlesKey("errorHandles");

using HandlerEntry = std::shared_ptr<ErrorHandlerBlock>; // identity of one added handler
using HandlerArray = std::vector<HandlerEntry>;

// Source key -> handlers in the order they were added. Arrays are shared so that a disposable
// removes its handler from the very array it was added to.
class ErrorHandlerTable : public platform::Object {
    PLATFORM_OBJECT(ErrorHandlerTable, platform::Object)
public:
    std::map<std::string, std::shared_ptr<HandlerArray>> handlers;

private:
    ErrorHandlerTable() = default;
};

class ErrorHandleTable : public platform::Object {
    PLATFORM_OBJECT(ErrorHandleTable, platform::Object)
public:
    std::map<std::string, OnSignalHelperRef> handles;

private:
    ErrorHandleTable() = default;
};

// Returns the receiver's table stored under key. With create false a missing table gives null;
// with create true a new one is made and attached, through a const_cast because lookups take a
// const receiver.
template <class Table>
std::shared_ptr<Table> table(const platform::Object& receiver, const platform::AssociationKey& key, bool create)
{
    if (auto found = receiver.associatedObject(key).objectAs<Table>())
        return found;
    if (!create)
        return nullptr;
    auto made = platform::makeObject<Table>();
    const_cast<platform::Object&>(receiver).setAssociatedObject(key, platform::Value(made));
    return made;
}

std::string keyFor(const platform::Object* source)
{
    return source ? errorSourceKey(source) : std::string(kAnyErrorSourceKey);
}

} // namespace

std::string errorSourceKey(const platform::Object* source)
{
    // The source's address as text, with a null source giving "0x0", so two equal keys mean the
    // same object address.
    return source ? fmt::format("{}", static_cast<const void*>(source)) : std::string("0x0");
}

BlockDisposableRef addErrorHandler(platform::Object& receiver, ErrorHandlerBlock handler,
                                   const platform::ObjectRef& source)
{
    auto handlers = table<ErrorHandlerTable>(receiver, kErrorHandlerKey, true);
    // operator[] inserts an empty slot for a new key, which the next lines fill with a fresh
    // array.
    auto& array = handlers->handlers[keyFor(source.get())];
    if (!array)
        array = std::make_shared<HandlerArray>();
    // Each handler gets its own shared pointer, so two handlers that look equal stay distinct when
    // one is removed.
    auto entry = std::make_shared<ErrorHandlerBlock>(std::move(handler));
    array->push_back(entry);
    std::weak_ptr<HandlerArray> weakArray = array;
    std::weak_ptr<ErrorHandlerBlock> weakEntry = entry;
    // The disposable holds both pointers weakly. Once removeErrorHandlersForSource has dropped the
    // array, or the entry has already been removed, disposing does nothing, so a second dispose
    // removes nothing.
    return BlockDisposable::disposableWithDisposeBlock([weakArray, weakEntry] {
        auto a = weakArray.lock();
        auto e = weakEntry.lock();
        if (a && e)
            a->erase(std::remove(a->begin(), a->end(), e), a->end());
    });
}

void removeErrorHandlersForSource(platform::Object& receiver, const platform::Object* source)
{
    if (auto handlers = table<ErrorHandlerTable>(receiver, kErrorHandlerKey, false))
        handlers->handlers.erase(keyFor(source));
}

std::vector<ErrorHandlerBlock> errorHandlers(const platform::Object& receiver, const std::string& sourceKey)
{
    std::vector<ErrorHandlerBlock> out;
    if (auto handlers = table<ErrorHandlerTable>(receiver, kErrorHandlerKey, false)) {
        auto found = handlers->handlers.find(sourceKey);
        if (found != handlers->handlers.end())
            for (const auto& entry : *found->second)
                out.push_back(*entry);
    }
    return out;
}

bool handleErrorByHandlers(platform::Object& receiver, const platform::ErrorRef& error,
                           const platform::ObjectRef& source, const std::vector<ErrorHandlerBlock>& handlers)
{
    // Newest handler first. For example, if A then B were added and B returns Delegate, the walk
    // ends without asking A, and the result is whatever delegateError returns.
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
        switch ((*it)(error, source)) {
        case ErrorHandlerResultHandled:
        case ErrorHandlerResultHandledQuietly:
            return true;
        case ErrorHandlerResultDelegate:
            return delegateError(receiver, error, source);
        // Any other result lets the next older handler try.
        default:
            break;
        }
    }
    return false;
}

bool handleError(platform::Object& receiver, const platform::ErrorRef& error, const platform::ObjectRef& source)
{
    // Copies: a handler may add or dispose handlers while the walk runs.
    if (handleErrorByHandlers(receiver, error, source, errorHandlers(receiver, errorSourceKey(source.get()))))
        return true;
    // Any-source handlers are asked only when the source's own handlers did not handle the error.
    return handleErrorByHandlers(receiver, error, source, errorHandlers(receiver, kAnyErrorSourceKey));
}

bool delegateError(platform::Object& receiver, const platform::ErrorRef& error, const platform::ObjectRef& source)
{
    // A listener that implements ErrorHandler decides for itself; any other listener gets the same
    // two-level search over its own tables, so a delegated error can pass through several objects.
    return LQ::anyListener<platform::Object>(receiver, [&](platform::Object& listener) {
        if (auto* own = dynamic_cast<ErrorHandler*>(&listener))
            return own->handleError(error, source);
        return handleError(listener, error, source);
    });
}

void registerErrorSource(platform::Object& receiver, const platform::ObjectRef& source)
{
    // A null source, or one already registered under the same address key, leaves everything
    // unchanged.
    if (!source)
        return;
    auto handles = table<ErrorHandleTable>(receiver, kErrorHandlesKey, true);
    const std::string key = errorSourceKey(source.get());
    if (handles->handles.count(key))
        return;
    auto helper = OnSignalHelper::triggerWithSignal(LQ::signalForKeypath(*source, "error"), LQ::deallocSignal(receiver));
    // Stored before subscribing: a source whose error is already set is handled during setBlock,
    // and that handler may look for the watch.
    handles->handles[key] = helper;
    // The receiver is held weakly so the watch does not keep it alive; errors that arrive after it
    // is gone are dropped.
    std::weak_ptr<platform::Object> weakReceiver = receiver.weak_from_this();
    helper->setBlock([weakReceiver, source](const platform::Value& value) {
        // A cleared error (nil or null) is not handled.
        if (value.isNilOrNull())
            return;
        if (auto r = weakReceiver.lock())
            handleError(*r, value.error(), source);
    });
}

void unregisterErrorSource(platform::Object& receiver, const platform::Object& source)
{
    auto handles = table<ErrorHandleTable>(receiver, kErrorHandlesKey, false);
    if (!handles)
        return;
    auto found = handles->handles.find(errorSourceKey(&source));
    if (found == handles->handles.end())
        return;
    // Kept in a local so the helper is still referenced when dispose runs after its map entry has
    // been erased.
    auto helper = found->second;
    handles->handles.erase(found);
    helper->dispose();
    // Also removes every handler added for this source.
    removeErrorHandlersForSource(receiver, &source);
}

OnSignalHelperRef errorHandle(const platform::Object& receiver, const platform::Object& source)
{
    // Looks up without creating the table, and gives null when the source is not registered.
    auto handles = table<ErrorHandleTable>(receiver, kErrorHandlesKey, false);
    if (!handles)
        return nullptr;
    auto found = handles->handles.find(errorSourceKey(&source));
    return found == handles->handles.end() ? nullptr : found->second;
}

} // namespace HV
