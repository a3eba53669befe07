#pragma once
// One connection to the X display named by DISPLAY, with what the layer needs to know of it: the
// root window and its depth, atoms, and which extensions the server offers (each one's version
// asked once, as the protocol wants before first use).
//
// Ownership: shared (X11ConnectionRef); the connection closes with its last holder. Threads: xcb
// is thread-safe; the atom cache locks itself. Events are read only by whoever selected them
// (the screen list on the main thread uses sharedX11Connection(); capture opens its own).

#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

class X11Connection;
using X11ConnectionRef = std::shared_ptr<X11Connection>;

class X11Connection {
public:
    // nullptr when no display can be opened (no DISPLAY, no server).
    static X11ConnectionRef open(const std::string& displayName = {});
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    xcb_connection_t* get() const { return connection_; }
    xcb_window_t root() const { return root_; }
    std::uint8_t rootDepth() const { return rootDepth_; }
    int rootWidth() const { return rootWidth_; }
    int rootHeight() const { return rootHeight_; }

    xcb_atom_t atom(const std::string& name);

    bool hasShm() const { return hasShm_; }
    bool hasComposite() const { return hasComposite_; }
    bool hasXFixes() const { return hasXFixes_; }
    bool hasRandr() const { return hasRandr_; }
    bool hasDpms() const { return hasDpms_; }
    bool hasDamage() const { return hasDamage_; }
    std::uint8_t randrEventBase() const { return randrEventBase_; }
    std::uint8_t damageEventBase() const { return damageEventBase_; }

    // Drops events and errors nobody reads (a capture connection selects none, but replies to
    // unchecked requests that failed arrive as errors and would pile up).
    void discardEvents();

private:
    X11Connection() = default;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    std::uint8_t rootDepth_ = 0;
    int rootWidth_ = 0, rootHeight_ = 0;
    bool hasShm_ = false, hasComposite_ = false, hasXFixes_ = false, hasRandr_ = false, hasDpms_ = false,
         hasDamage_ = false;
    std::uint8_t randrEventBase_ = 0, damageEventBase_ = 0;
    std::mutex atomMutex_;
    std::map<std::string, xcb_atom_t> atoms_;
};

// The process-wide connection of the main thread (screens, window marks), opened on first use;
// nullptr without a display.
X11ConnectionRef sharedX11Connection();

} // namespace platform
