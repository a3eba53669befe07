#pragma once
// Declaring a view model's properties: commands (the kit's), and arrays of objects.

#include "app/ui/ViewModel.h"
#include "platform/foundation/object.h"

#include <functional>

namespace viewmodels {

using kit::commandProperty;

// An array value of objects.
template <class P>
platform::Value objectArray(const std::vector<std::shared_ptr<P>>& objects)
{
    std::vector<platform::Value> items;
    items.reserve(objects.size());
    for (const auto& object : objects)
        if (object)
            items.emplace_back(std::static_pointer_cast<platform::Object>(object));
    return platform::Value::makeArray(std::move(items));
}

// The objects of the class in an array value; others are skipped.
template <class P>
std::vector<std::shared_ptr<P>> objectsOfArray(const platform::Value& value)
{
    std::vector<std::shared_ptr<P>> objects;
    if (const auto& array = value.array())
        for (const auto& item : array->items())
            if (auto object = item.objectAs<P>())
                objects.push_back(std::move(object));
    return objects;
}

} // namespace viewmodels
