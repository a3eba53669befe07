#pragma once
// Reading a window's X properties from a test's own xcb connection: an atom by its name, a
// property's bytes as stored, a CARDINAL's first value. Header only: link xcb.
//
// Threads: the thread that owns the connection.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace testing_support::xcb {

// An xcb reply, freed as xcb asks (with free).
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// The atom of the name (made when the server has none yet); XCB_ATOM_NONE on a broken connection.
inline xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The property's bytes as they are stored (its first 4096 32-bit units), of the type (any by
// default); empty when the window has no such property of that type.
inline std::string propertyBytes(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                 xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY)
{
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 4096), nullptr), &std::free);
    if (!reply)
        return {};
    const int bytes = xcb_get_property_value_length(reply.get());
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())), std::size_t(bytes));
}

// The first 32-bit value of a CARDINAL property; nothing when unset.
inline std::optional<std::uint32_t> cardinal(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property)
{
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, XCB_ATOM_CARDINAL, 0, 1), nullptr), &std::free);
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
        return std::nullopt;
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
}

} // namespace testing_support::xcb
