/*
 * Sets, clears and reads a CARDINAL property on X windows over the process-wide shared connection,
 * and keeps a mutex-guarded list of the windows this process marked. setWindowNotShared waits for
 * the server's answer to its checked request before it touches the list, so the list holds only
 * windows whose mark the server accepted. isWindowNotShared asks the server on every call and
 * never consults the list.
 */
#include "platform/coregraphics/window_mark.h"

#include "platform/coregraphics/x11_connection.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace platform {

namespace {
std::mutex markedMutex;
std::vector<xcb_window_t> marked;
} // namespace

bool setWindowNotShared(xcb_window_t window, bool notShared)
{
    auto connection = sharedX11Connection();
    if (!connection || window == XCB_WINDOW_NONE)
        return false;
    const xcb_atom_t property = connection->atom(kNotSharedWindowProperty);
    xcb_void_cookie_t cookie;
    if (notShared) {
        const std::uint32_t one = 1;
        cookie = xcb_change_property_checked(connection->get(), XCB_PROP_MODE_REPLACE, window, property,
                                             XCB_ATOM_CARDINAL, 32, 1, &one);
    } else {
        cookie = xcb_delete_property_checked(connection->get(), window, property);
    }
    xcb_generic_error_t* error = xcb_request_check(connection->get(), cookie);
    const bool ok = error == nullptr;
    std::free(error);
    std::lock_guard<std::mutex> lock(markedMutex);
    // The window is removed first so it appears at most once, then added back only when the mark
    // was set; clearing it, or a refused request, leaves it out.
    marked.erase(std::remove(marked.begin(), marked.end(), window), marked.end());
    if (ok && notShared)
        marked.push_back(window);
    return ok;
}

bool isWindowNotShared(xcb_window_t window)
{
    auto connection = sharedX11Connection();
    if (!connection || window == XCB_WINDOW_NONE)
        return false;
    const xcb_atom_t property = connection->atom(kNotSharedWindowProperty);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection->get(), xcb_get_property(connection->get(), 0, window, property, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    // Only a CARDINAL value of at least four bytes whose first 32-bit word is nonzero counts; a
    // missing property, another type or a zero reads as unmarked.
    const bool isMarked = reply && reply->type == XCB_ATOM_CARDINAL && xcb_get_property_value_length(reply) >= 4 &&
                          *static_cast<std::uint32_t*>(xcb_get_property_value(reply)) != 0;
    std::free(reply);
    return isMarked;
}

std::vector<xcb_window_t> windowsMarkedNotSharedHere()
{
    std::lock_guard<std::mutex> lock(markedMutex);
    return marked;
}

} // namespace platform
