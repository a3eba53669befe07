#pragma once
// The base of value transformers: objects that turn a model value into the value a binding shows
// (a date into its text, a code into its name) and, where they can, back.
//
// Threads: transformers hold no changing state once made; use them from the thread that binds.

#include "platform/foundation/exception.h"
#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

namespace platform {

class ValueTransformer : public Object {
    PLATFORM_OBJECT(ValueTransformer, Object)
public:
    // The base passes the value through.
    virtual Value transformedValue(const Value& value) const { return value; }
    virtual bool allowsReverseTransformation() const { return false; }
    // Raises "InternalInconsistencyException" unless the class allows reverse transformation.
    virtual Value reverseTransformedValue(const Value& value) const
    {
        if (!allowsReverseTransformation())
            throw Exception("InternalInconsistencyException",
                            classInfo().name() + " does not allow reverse transformation");
        return value;
    }

protected:
    ValueTransformer() = default;
};

} // namespace platform
