#pragma once
// Error events: every object can take handlers for errors, per source object or for any source,
// and pass an error it does not handle on to its listeners, where the same procedure runs again,
// so an error bubbles up a tree of listeners until some handler takes it.
//
//     auto keep = HV::addErrorHandler(*screen, [](const platform::ErrorRef& e, const platform::ObjectRef&) {
//         return HV::ErrorHandlerResultHandled; }, loginTask);
//     HV::registerErrorSource(*screen, loginTask);   // each new "error" of the task is handled
//
// Handlers of one source key run from the last added to the first: 0 (or any unknown value) asks
// the next, 1 and 3 stop with YES, 2 stops with the answer of the object's listeners.
// handleError asks the source's own handlers first, then those for any source.
//
// Threads: none of their own; handlers run on the thread that reports the error (for a watched
// source: the thread that changed its "error"). Nothing is caught.

#include "HVFramework/HVFoundation/ErrorState.h"
#include "HVFramework/Lumeq/BlockDisposable.h"
#include "HVFramework/Lumeq/OnSignalHelper.h"
#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

enum ErrorHandlerResult : int {
    ErrorHandlerResultNotHandled = 0,
    ErrorHandlerResultHandled = 1,
    ErrorHandlerResultDelegate = 2,
    ErrorHandlerResultHandledQuietly = 3,
};

using ErrorHandlerBlock = std::function<int(const platform::ErrorRef& error, const platform::ObjectRef& source)>;

// A listener that answers delegated errors itself instead of by its handler table.
class ErrorHandler {
public:
    virtual ~ErrorHandler() = default;
    virtual bool handleError(const platform::ErrorRef& error, const platform::ObjectRef& source) = 0;
};

namespace HV {

// The source key: the address of the source as "%p" text ("0x0" for none); "<ANY>" for handlers
// of any source.
std::string errorSourceKey(const platform::Object* source);
inline constexpr const char* kAnyErrorSourceKey = "<ANY>";

// Appends the handler for the source (nullptr: any source). Disposing the result removes this one
// handler again (nothing, once its source's handlers were dropped).
BlockDisposableRef addErrorHandler(platform::Object& receiver, ErrorHandlerBlock handler,
                                   const platform::ObjectRef& source = nullptr);
// Drops every handler kept for the source (nullptr: those for any source).
void removeErrorHandlersForSource(platform::Object& receiver, const platform::Object* source);

// The source's handlers, then those for any source.
bool handleError(platform::Object& receiver, const platform::ErrorRef& error, const platform::ObjectRef& source);
// One walk over the given handlers, last first.
bool handleErrorByHandlers(platform::Object& receiver, const platform::ErrorRef& error,
                           const platform::ObjectRef& source, const std::vector<ErrorHandlerBlock>& handlers);
// YES when some listener of the receiver handles the error: an ErrorHandler listener answers
// itself, any other listener by its own handlers (and listeners, in turn).
bool delegateError(platform::Object& receiver, const platform::ErrorRef& error, const platform::ObjectRef& source);

// The handlers kept for one source key, oldest first (empty when none).
std::vector<ErrorHandlerBlock> errorHandlers(const platform::Object& receiver, const std::string& sourceKey);

// Watches the source's "error": each new error that is not nil is handled by the receiver (held
// weakly) with the source. The watch holds the source until unregisterErrorSource, the source's
// error signal closing, or the receiver's end. Registering a source twice changes nothing; a
// source whose error is already set is handled at once.
void registerErrorSource(platform::Object& receiver, const platform::ObjectRef& source);
// Ends the watch and drops the handlers added for that source; nothing for a source not watched.
void unregisterErrorSource(platform::Object& receiver, const platform::Object& source);
// The watch of the source, or nullptr.
OnSignalHelperRef errorHandle(const platform::Object& receiver, const platform::Object& source);

} // namespace HV
