#pragma once
// A callback that holds its owner weakly: an observer, a timer's block or a completion handler
// that an object hands out must not keep the object alive, and must do nothing once it is gone.
//
//     observations_.push_back(source->addObserver("screens", KeyValueObservingOptions::New,
//         platform::whileAlive(weakFromThis<BroadcastModel>(),
//                              [](BroadcastModel& self, const std::string&, platform::Object&,
//                                 const platform::KeyValueChange&) { self.refreshScreenInputs(); })));
//
// The body gets the owner first, then the callback's own arguments. Once the owner is gone the
// call runs nothing and answers a value-initialised result (an empty pointer, false, 0).
//
// A member function whose parameters are the callback's own serves as the body:
//
//     signal->addValueHandler(platform::whileAlive(weakFromThis<LQBinding>(), &LQBinding::onValue),
//                             platform::whileAlive(weakFromThis<LQBinding>(), &LQBinding::onClose));
//
// Threads: the owner is locked on whichever thread calls; the body runs there.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace platform {

template <class T, class Body>
auto whileAlive(std::weak_ptr<T> owner, Body body)
{
    // The result type is spelled out so that a caller probing which arguments the callback takes
    // (Qt's connect to a signal whose last arguments it may leave out) sees a plain mismatch.
    return [owner = std::move(owner), body = std::move(body)](
               auto&&... arguments) mutable -> std::invoke_result_t<Body&, T&, decltype(arguments)...> {
        using Result = std::invoke_result_t<Body&, T&, decltype(arguments)...>;
        if (auto self = owner.lock())
            return std::invoke(body, *self, std::forward<decltype(arguments)>(arguments)...);
        if constexpr (!std::is_void_v<Result>)
            return Result{};
    };
}

} // namespace platform
