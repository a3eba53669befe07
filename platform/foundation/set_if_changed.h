#pragma once
// Assigns an observable field between its key's change notices only when the value differs: an
// equal value is no change, and observers hear nothing (Object::setAndNotify notifies always).
//
//     void Gauge::setLevel(double level) { platform::setIfChanged(*this, level_, level, "level"); }
//
// Threads: those of the object's change notices (the caller's).

#include "platform/foundation/object.h"

#include <string_view>
#include <utility>

namespace platform {

template <class T, class U>
void setIfChanged(Object& object, T& field, U&& value, std::string_view key)
{
    if (field == value)
        return;
    object.changeValueForKey(key, [&] { field = std::forward<U>(value); });
}

} // namespace platform
