#pragma once
// The source side of error events: an object with a key-value observable "error" (tasks adopt
// it). HV::registerErrorSource (ErrorEvents.h) watches it; HV::bindErrorStateToSources
// (StateBindings.h) folds it over a list of parts.

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

class ErrorState {
public:
    virtual ~ErrorState() = default;
    virtual platform::ErrorRef error() const = 0;
    virtual void setError(platform::ErrorRef error) = 0;
};
