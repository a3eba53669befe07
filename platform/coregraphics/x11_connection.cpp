/*
 * Opens an xcb connection, finds the screen it names, and records the root window's id, depth and
 * size, then which of six extensions the server offers with a version agreed. Extension data for
 * all six is prefetched before any is read, so those queries share one round trip; each version
 * query then waits on its own reply. atom() caches interned atoms behind a mutex, and
 * sharedX11Connection opens one connection for the process on its first call and keeps that
 * result, even a failed one.
 */
#include "platform/coregraphics/x11_connection.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/dpms.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <cstdlib>

namespace platform {

namespace {
// True when the extension is there and its version could be agreed.
template <class Cookie, class Reply, class Ask, class Get>
bool agreeVersion(xcb_connection_t* c, Ask ask, Get get)
{
    // The reply's content is not examined: any reply, whatever version the server offers, counts
    // as agreement; an error or a broken connection yields null and so false.
    Cookie cookie = ask(c);
    Reply* reply = get(c, cookie, nullptr);
    const bool ok = reply != nullptr;
    std::free(reply);
    return ok;
}

bool present(xcb_connection_t* c, xcb_extension_t* extension, std::uint8_t* firstEvent = nullptr)
{
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, extension);
    if (!data || !data->present)
        return false;
    // Only the RandR and DAMAGE checks pass a place for the event base, since their events are
    // told apart by it later.
    if (firstEvent)
        *firstEvent = data->first_event;
    return true;
}
} // namespace

X11ConnectionRef X11Connection::open(const std::string& displayName)
{
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    if (!c || xcb_connection_has_error(c)) {
        if (c)
            xcb_disconnect(c);
        return nullptr;
    }
    X11ConnectionRef connection(new X11Connection);
    connection->connection_ = c;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Steps to the screen xcb_connect chose; a screen number past the end leaves rem at 0, and
    // returning then drops the object, whose destructor closes the connection already stored in
    // it.
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem)
        return nullptr;
    connection->root_ = it.data->root;
    connection->rootDepth_ = it.data->root_depth;
    connection->rootWidth_ = it.data->width_in_pixels;
    connection->rootHeight_ = it.data->height_in_pixels;

    // Ask every extension first, then read the answers: one round trip.
    xcb_prefetch_extension_data(c, &xcb_shm_id);
    xcb_prefetch_extension_data(c, &xcb_composite_id);
    xcb_prefetch_extension_data(c, &xcb_xfixes_id);
    xcb_prefetch_extension_data(c, &xcb_randr_id);
    xcb_prefetch_extension_data(c, &xcb_dpms_id);
    xcb_prefetch_extension_data(c, &xcb_damage_id);
    if (present(c, &xcb_shm_id))
        connection->hasShm_ = agreeVersion<xcb_shm_query_version_cookie_t, xcb_shm_query_version_reply_t>(
            c, [](xcb_connection_t* c) { return xcb_shm_query_version(c); }, xcb_shm_query_version_reply);
    if (present(c, &xcb_composite_id))
        connection->hasComposite_ =
            agreeVersion<xcb_composite_query_version_cookie_t, xcb_composite_query_version_reply_t>(
                c, [](xcb_connection_t* c) { return xcb_composite_query_version(c, 0, 4); },
                xcb_composite_query_version_reply);
    if (present(c, &xcb_xfixes_id))
        connection->hasXFixes_ = agreeVersion<xcb_xfixes_query_version_cookie_t, xcb_xfixes_query_version_reply_t>(
            c, [](xcb_connection_t* c) { return xcb_xfixes_query_version(c, 4, 0); }, xcb_xfixes_query_version_reply);
    if (present(c, &xcb_randr_id, &connection->randrEventBase_))
        connection->hasRandr_ = agreeVersion<xcb_randr_query_version_cookie_t, xcb_randr_query_version_reply_t>(
            c, [](xcb_connection_t* c) { return xcb_randr_query_version(c, 1, 5); }, xcb_randr_query_version_reply);
    // DPMS counts only when the server also says the display is capable; no version is negotiated
    // for it here.
    if (present(c, &xcb_dpms_id)) {
        xcb_dpms_capable_reply_t* capable = xcb_dpms_capable_reply(c, xcb_dpms_capable(c), nullptr);
        connection->hasDpms_ = capable && capable->capable;
        std::free(capable);
    }
    if (present(c, &xcb_damage_id, &connection->damageEventBase_))
        connection->hasDamage_ = agreeVersion<xcb_damage_query_version_cookie_t, xcb_damage_query_version_reply_t>(
            c, [](xcb_connection_t* c) { return xcb_damage_query_version(c, 1, 1); }, xcb_damage_query_version_reply);
    return connection;
}

X11Connection::~X11Connection()
{
    if (connection_)
        xcb_disconnect(connection_);
}

xcb_atom_t X11Connection::atom(const std::string& name)
{
    {
        // The lock covers only the cache lookup and the insert, not the server round trip, so two
        // threads may intern the same name at once; both get the same atom.
        std::lock_guard<std::mutex> lock(atomMutex_);
        auto found = atoms_.find(name);
        if (found != atoms_.end())
            return found->second;
    }
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::uint16_t(name.size()), name.c_str()),
                              nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    // A failed intern (XCB_ATOM_NONE) is not cached, so a later call asks the server again.
    if (atom != XCB_ATOM_NONE) {
        std::lock_guard<std::mutex> lock(atomMutex_);
        atoms_[name] = atom;
    }
    return atom;
}

void X11Connection::discardEvents()
{
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_))
        std::free(event);
}

X11ConnectionRef sharedX11Connection()
{
    static std::mutex mutex;
    static X11ConnectionRef shared;
    // tried stays true after a failed open, so a missing display is not retried: every later call
    // returns nullptr.
    static bool tried = false;
    std::lock_guard<std::mutex> lock(mutex);
    if (!tried) {
        tried = true;
        shared = X11Connection::open();
    }
    return shared;
}

} // namespace platform
