#include "platform/coregraphics/display_capture.h"

#include "platform/coregraphics/window_mark.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/dpms.h>
#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace platform {

namespace {

template <class T>
struct Freed {
    T* reply;
    explicit Freed(T* r) : reply(r) {}
    ~Freed() { std::free(reply); }
    Freed(const Freed&) = delete;
    Freed& operator=(const Freed&) = delete;
    T* operator->() const { return reply; }
    explicit operator bool() const { return reply != nullptr; }
};

PixelRect intersect(const PixelRect& a, const PixelRect& b)
{
    const int left = std::max(a.x, b.x), top = std::max(a.y, b.y);
    const int right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
    if (right <= left || bottom <= top)
        return {};
    return {left, top, right - left, bottom - top};
}

// The value of the not-shared mark on a capture's backdrop: any capture of the display (the
// screen selector's thumbnails beside the broadcast's) passes over it, as neither a window to show
// nor one to leave out.
constexpr std::uint32_t kBackdropMark = 2;

// The window a structure event is about; none for other events. Every such event's window
// follows the event window, as in the map notification.
xcb_window_t changedWindow(const xcb_generic_event_t* event)
{
    switch (event->response_type & 0x7f) {
    case XCB_MAP_NOTIFY:
    case XCB_UNMAP_NOTIFY:
    case XCB_CONFIGURE_NOTIFY:
    case XCB_REPARENT_NOTIFY:
    case XCB_DESTROY_NOTIFY:
    case XCB_CIRCULATE_NOTIFY:
    case XCB_GRAVITY_NOTIFY:
        return reinterpret_cast<const xcb_map_notify_event_t*>(event)->window;
    default:
        return XCB_WINDOW_NONE;
    }
}

} // namespace

// The shared-memory segments of this capture's pools, by their memory, so a buffer handed to
// capture() is found to be one.
struct DisplayCapture::Segments {
    X11ConnectionRef connection;
    std::mutex mutex;
    std::map<const std::uint8_t*, xcb_shm_seg_t> byMemory;

    std::optional<xcb_shm_seg_t> find(const std::uint8_t* memory)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = byMemory.find(memory);
        if (found == byMemory.end())
            return std::nullopt;
        return found->second;
    }
};

namespace {

class ShmBlock : public PixelStorage {
public:
    static std::unique_ptr<PixelStorage> make(const std::shared_ptr<DisplayCapture::Segments>& segments,
                                              std::size_t size);
    ~ShmBlock() override
    {
        {
            std::lock_guard<std::mutex> lock(segments_->mutex);
            segments_->byMemory.erase(data_);
        }
        xcb_shm_detach(segments_->connection->get(), segment_);
        xcb_flush(segments_->connection->get());
        shmdt(data_);
    }
    std::uint8_t* data() override { return data_; }
    std::size_t size() const override { return size_; }

private:
    ShmBlock(std::shared_ptr<DisplayCapture::Segments> segments, std::uint8_t* data, std::size_t size,
             xcb_shm_seg_t segment)
        : segments_(std::move(segments)), data_(data), size_(size), segment_(segment)
    {
    }
    std::shared_ptr<DisplayCapture::Segments> segments_;
    std::uint8_t* data_;
    std::size_t size_;
    xcb_shm_seg_t segment_;
};

std::unique_ptr<PixelStorage> ShmBlock::make(const std::shared_ptr<DisplayCapture::Segments>& segments,
                                             std::size_t size)
{
    xcb_connection_t* c = segments->connection->get();
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0)
        return nullptr;
    void* memory = shmat(id, nullptr, 0);
    if (memory == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return nullptr;
    }
    const xcb_shm_seg_t segment = xcb_generate_id(c);
    xcb_generic_error_t* error = xcb_request_check(c, xcb_shm_attach_checked(c, segment, std::uint32_t(id), 0));
    // Once the server holds it, the segment may be marked for removal: it goes when both let go,
    // even if this process dies.
    shmctl(id, IPC_RMID, nullptr);
    if (error) {
        std::free(error);
        shmdt(memory);
        return nullptr;
    }
    auto* data = static_cast<std::uint8_t*>(memory);
    {
        std::lock_guard<std::mutex> lock(segments->mutex);
        segments->byMemory[data] = segment;
    }
    return std::unique_ptr<PixelStorage>(new ShmBlock(segments, data, size, segment));
}

} // namespace

std::shared_ptr<DisplayCapture> DisplayCapture::open(const std::string& displayName)
{
    auto connection = X11Connection::open(displayName);
    if (!connection)
        return nullptr;
    std::shared_ptr<DisplayCapture> capture(new DisplayCapture);
    capture->connection_ = connection;
    capture->segments_ = std::make_shared<Segments>();
    capture->segments_->connection = connection;
    return capture;
}

DisplayCapture::~DisplayCapture()
{
    // Pools may keep the connection open after the capture: the windows go back on screen now.
    stopKeepingWindowsOffScreen();
    xcb_connection_t* c = connection_->get();
    if (copyAll_)
        xcb_free_gc(c, copyAll_);
    if (copyHoles_)
        xcb_free_gc(c, copyHoles_);
    xcb_flush(c);
}

std::shared_ptr<PixelBufferPool> DisplayCapture::createPool(int width, int height)
{
    std::shared_ptr<Segments> segments = connection_->hasShm() ? segments_ : nullptr;
    return PixelBufferPool::create(PixelFormat::BGRA, width, height,
                                   [segments](std::size_t size) -> std::unique_ptr<PixelStorage> {
                                       if (segments) {
                                           if (auto block = ShmBlock::make(segments, size))
                                               return block;
                                       }
                                       return PixelStorage::onHeap(size);
                                   });
}

bool DisplayCapture::readImage(xcb_drawable_t drawable, const PixelRect& area, const PixelBufferRef& buffer,
                               std::string* failure)
{
    xcb_connection_t* c = connection_->get();
    const std::size_t needed = std::size_t(area.width) * std::size_t(area.height) * 4;
    std::uint8_t* target = buffer->baseAddress(0);
    if (auto segment = segments_->find(target)) {
        Freed<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, drawable, std::int16_t(area.x), std::int16_t(area.y), std::uint16_t(area.width),
                              std::uint16_t(area.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, *segment, 0),
            nullptr));
        if (!reply) {
            *failure = "the server refused the shared-memory image";
            return false;
        }
        if (reply->depth != 24 && reply->depth != 32) {
            *failure = "the display's depth is not 24 or 32 bits";
            return false;
        }
        if (reply->size < needed) {
            *failure = "the shared-memory image is shorter than the rectangle";
            return false;
        }
    } else {
        Freed<xcb_get_image_reply_t> reply(xcb_get_image_reply(
            c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, std::int16_t(area.x), std::int16_t(area.y),
                          std::uint16_t(area.width), std::uint16_t(area.height), ~0u),
            nullptr));
        if (!reply) {
            *failure = "the server refused the image";
            return false;
        }
        if (reply->depth != 24 && reply->depth != 32) {
            *failure = "the display's depth is not 24 or 32 bits";
            return false;
        }
        if (std::size_t(xcb_get_image_data_length(reply.reply)) < needed) {
            *failure = "the image is shorter than the rectangle";
            return false;
        }
        std::memcpy(target, xcb_get_image_data(reply.reply), needed);
    }
    // A depth-24 image leaves the fourth byte 0: rather than a pass over every pixel, the buffer
    // says its pixels are opaque.
    buffer->setOpaque(true);
    return true;
}

xcb_window_t DisplayCapture::topLevelOf(xcb_window_t window)
{
    xcb_connection_t* c = connection_->get();
    // Inside a window manager's frame the marked window is not a child of the root: climb.
    for (int depth = 0; depth < 16 && window != XCB_WINDOW_NONE; ++depth) {
        Freed<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
        if (!tree)
            return XCB_WINDOW_NONE;
        if (tree->parent == tree->root || tree->parent == XCB_WINDOW_NONE)
            return window;
        window = tree->parent;
    }
    return XCB_WINDOW_NONE;
}

xcb_window_t DisplayCapture::cachedTopLevelOf(xcb_window_t window)
{
    if (auto found = topLevelCache_.find(window); found != topLevelCache_.end())
        return found->second;
    // Watched before it is climbed, so a reparenting after the climb is heard of.
    xcb_connection_t* c = connection_->get();
    const std::uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &events);
    const xcb_window_t top = topLevelOf(window);
    if (top != XCB_WINDOW_NONE)
        topLevelCache_[window] = top;
    return top;
}

std::vector<DisplayCapture::TopLevel> DisplayCapture::topLevels(const Request& request, xcb_query_tree_cookie_t treeCookie,
                                                                bool* ok)
{
    xcb_connection_t* c = connection_->get();
    std::vector<TopLevel> result;
    *ok = false;
    Freed<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, treeCookie, nullptr));
    if (!tree)
        return result;
    // This capture's backdrop is painted under everything else, not as one of the windows.
    std::vector<xcb_window_t> children(xcb_query_tree_children(tree.reply),
                                       xcb_query_tree_children(tree.reply) + xcb_query_tree_children_length(tree.reply));
    children.erase(std::remove(children.begin(), children.end(), backdrop_), children.end());
    const int count = int(children.size());
    const xcb_atom_t mark = connection_->atom(kNotSharedWindowProperty);

    // Every question first, then the answers: one round trip whatever the number of windows.
    std::vector<xcb_get_window_attributes_cookie_t> attributes(count);
    std::vector<xcb_get_geometry_cookie_t> geometries(count);
    std::vector<xcb_get_property_cookie_t> marks(count);
    for (int i = 0; i < count; ++i) {
        attributes[i] = xcb_get_window_attributes(c, children[i]);
        geometries[i] = xcb_get_geometry(c, children[i]);
        marks[i] = xcb_get_property(c, 0, children[i], mark, XCB_ATOM_CARDINAL, 0, 1);
    }
    // Reparentings and destructions that came before the tree's answer drop cached top-levels.
    readEvents();
    std::set<xcb_window_t> excluded;
    std::vector<xcb_window_t> markedHere = windowsMarkedNotSharedHere();
    if (request.alsoLeaveOut != XCB_WINDOW_NONE)
        markedHere.push_back(request.alsoLeaveOut);
    for (auto entry = topLevelCache_.begin(); entry != topLevelCache_.end();) {
        if (std::find(markedHere.begin(), markedHere.end(), entry->first) == markedHere.end())
            entry = topLevelCache_.erase(entry);
        else
            ++entry;
    }
    for (xcb_window_t window : markedHere) {
        if (xcb_window_t top = cachedTopLevelOf(window))
            excluded.insert(top);
    }
    for (int i = 0; i < count; ++i) {
        Freed<xcb_get_window_attributes_reply_t> attribute(xcb_get_window_attributes_reply(c, attributes[i], nullptr));
        Freed<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometries[i], nullptr));
        Freed<xcb_get_property_reply_t> property(xcb_get_property_reply(c, marks[i], nullptr));
        // A window that went away between the questions is simply not there.
        if (!attribute || !geometry || attribute->map_state != XCB_MAP_STATE_VIEWABLE ||
            attribute->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT)
            continue;
        const std::uint32_t markValue = property && property->type == XCB_ATOM_CARDINAL &&
                                                xcb_get_property_value_length(property.reply) >= 4
                                            ? *static_cast<std::uint32_t*>(xcb_get_property_value(property.reply))
                                            : 0;
        if (markValue == kBackdropMark)
            continue;
        const bool isMarked = markValue != 0;
        const int border = geometry->border_width;
        result.push_back({children[i],
                          {geometry->x, geometry->y, geometry->width + 2 * border, geometry->height + 2 * border},
                          geometry->depth,
                          isMarked || excluded.count(children[i]) > 0});
    }
    *ok = true;
    return result;
}

bool DisplayCapture::compose(const Request& request, const std::vector<TopLevel>& windows,
                             const std::vector<PixelRect>& holes, std::optional<WallpaperQuestions>& wallpaperQuestions,
                             const PixelBufferRef& buffer, std::string* failure)
{
    xcb_connection_t* c = connection_->get();
    const xcb_window_t root = connection_->root();
    const PixelRect& rect = request.rect;
    if (!wallpaperQuestions)
        wallpaperQuestions = askForWallpaper();
    // Windows are watched before they are redirected, so what their applications draw when
    // redirection exposes them counts; windows shown since the last composed capture got their
    // off-screen pixmaps when they were mapped, as copies of the screen there.
    for (const auto& window : windows) {
        if (window.depth == connection_->rootDepth())
            track(window.window, window.frame);
    }
    if (!redirected_) {
        // Every top-level window keeps its picture off screen from now on (the server still shows
        // it as before), so what lies under a left-out window can be read.
        xcb_generic_error_t* error = xcb_request_check(
            c, xcb_composite_redirect_subwindows_checked(c, root, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
        if (error) {
            // Nothing can be left out on this server: the screen as shown.
            std::free(error);
            redirectRefused_ = true;
            discard(wallpaperQuestions);
            return readImage(root, rect, buffer, failure);
        }
        redirected_ = true;
    }
    const xcb_pixmap_t paper = wallpaper(*wallpaperQuestions);
    wallpaperQuestions.reset();
    if (paper == XCB_PIXMAP_NONE)
        placeBackdrop(rect);
    // A window not drawn since its pixmap was made is asked to draw all of it again (the server
    // paints the background where there is one, the application gets an exposure).
    auto askIfUndrawn = [this](xcb_window_t window) {
        auto found = tracked_.find(window);
        if (found != tracked_.end() && found->second.askRedraw && !found->second.drawn) {
            askToRedraw(window);
            found->second.askRedraw = false;
        }
    };
    for (const auto& window : windows)
        askIfUndrawn(window.window);
    if (paper == XCB_PIXMAP_NONE && backdrop_ != XCB_WINDOW_NONE)
        askIfUndrawn(backdrop_);
    if (settlePending_) {
        // Once per new, shown again or resized window, not per tick: the server's own reports
        // come before the answer to this, and what it drew so far (backgrounds) is reported
        // before it too, so such a window is trusted in this very picture.
        const unsigned int sync = xcb_get_input_focus(c).sequence;
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus_cookie_t{sync}, nullptr));
        readEvents();
        settlePending_ = false;
        for (auto& [window, tracked] : tracked_) {
            if (tracked.settling && std::int16_t(std::uint16_t(tracked.settleAt - sync)) < 0)
                tracked.settling = false;
            settlePending_ = settlePending_ || tracked.settling;
        }
    }
    if (scratch_ == XCB_PIXMAP_NONE || scratchWidth_ != rect.width || scratchHeight_ != rect.height) {
        if (scratch_ != XCB_PIXMAP_NONE)
            xcb_free_pixmap(c, scratch_);
        scratch_ = xcb_generate_id(c);
        xcb_create_pixmap(c, connection_->rootDepth(), scratch_, root, std::uint16_t(rect.width),
                          std::uint16_t(rect.height));
        scratchWidth_ = rect.width;
        scratchHeight_ = rect.height;
    }
    if (!copyAll_) {
        copyAll_ = xcb_generate_id(c);
        const std::uint32_t all[] = {XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS, 0};
        xcb_create_gc(c, copyAll_, scratch_, XCB_GC_SUBWINDOW_MODE | XCB_GC_GRAPHICS_EXPOSURES, all);
        copyHoles_ = xcb_generate_id(c);
        const std::uint32_t holesOnly[] = {0, 0};
        xcb_create_gc(c, copyHoles_, scratch_, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, holesOnly);
    }
    // The whole rectangle as shown, then the holes rebuilt bottom up: the background, the root's
    // own pixels, and every window that is not left out, from its own picture.
    xcb_copy_area(c, root, scratch_, copyAll_, std::int16_t(rect.x), std::int16_t(rect.y), 0, 0,
                  std::uint16_t(rect.width), std::uint16_t(rect.height));
    std::vector<xcb_rectangle_t> clip;
    for (const auto& hole : holes)
        clip.push_back({std::int16_t(hole.x - rect.x), std::int16_t(hole.y - rect.y), std::uint16_t(hole.width),
                        std::uint16_t(hole.height)});
    xcb_set_clip_rectangles(c, XCB_CLIP_ORDERING_UNSORTED, copyHoles_, 0, 0, std::uint32_t(clip.size()), clip.data());
    paintBackground(rect, clip, paper);
    xcb_copy_area(c, root, scratch_, copyHoles_, std::int16_t(rect.x), std::int16_t(rect.y), 0, 0,
                  std::uint16_t(rect.width), std::uint16_t(rect.height));
    for (const auto& window : windows) {
        if (window.excluded || window.depth != connection_->rootDepth())
            continue;
        bool touchesHole = false;
        for (const auto& hole : holes)
            touchesHole = touchesHole || !intersect(window.frame, hole).isEmpty();
        if (!touchesHole)
            continue;
        auto tracked = tracked_.find(window.window);
        if (tracked == tracked_.end() || !tracked->second.drawn) {
            // Its pixmap may still hold the screen as it was, marked windows included: black.
            const xcb_rectangle_t frame = {std::int16_t(window.frame.x - rect.x), std::int16_t(window.frame.y - rect.y),
                                           std::uint16_t(window.frame.width), std::uint16_t(window.frame.height)};
            xcb_poly_fill_rectangle(c, scratch_, copyHoles_, 1, &frame);
            ++untrustedWindowAreas_;
            continue;
        }
        const xcb_pixmap_t picture = xcb_generate_id(c);
        xcb_composite_name_window_pixmap(c, window.window, picture);
        xcb_copy_area(c, picture, scratch_, copyHoles_, 0, 0, std::int16_t(window.frame.x - rect.x),
                      std::int16_t(window.frame.y - rect.y), std::uint16_t(window.frame.width),
                      std::uint16_t(window.frame.height));
        xcb_free_pixmap(c, picture);
    }
    ++composedCaptures_;
    return readImage(scratch_, {0, 0, rect.width, rect.height}, buffer, failure);
}

DisplayCapture::WallpaperQuestions DisplayCapture::askForWallpaper()
{
    xcb_connection_t* c = connection_->get();
    WallpaperQuestions questions;
    int i = 0;
    for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"})
        questions.published[i++] = xcb_get_property(c, 0, connection_->root(), connection_->atom(name), XCB_ATOM_PIXMAP, 0, 1);
    // Its owner may have freed it (a wallpaper setter replacing it) or another pixmap may have taken
    // its number since.
    if (wallpaperChecked_ != XCB_PIXMAP_NONE)
        questions.checked = xcb_get_geometry(c, wallpaperChecked_);
    return questions;
}

void DisplayCapture::discard(std::optional<WallpaperQuestions>& questions)
{
    if (!questions)
        return;
    xcb_connection_t* c = connection_->get();
    for (const auto& cookie : questions->published)
        xcb_discard_reply(c, cookie.sequence);
    if (questions->checked)
        xcb_discard_reply(c, questions->checked->sequence);
    questions.reset();
}

xcb_pixmap_t DisplayCapture::wallpaper(const WallpaperQuestions& questions)
{
    xcb_connection_t* c = connection_->get();
    xcb_pixmap_t published = XCB_PIXMAP_NONE;
    for (const auto& cookie : questions.published) {
        Freed<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
        if (published == XCB_PIXMAP_NONE && reply && reply->type == XCB_ATOM_PIXMAP && reply->format == 32 &&
            xcb_get_property_value_length(reply.reply) >= 4)
            published = *static_cast<xcb_pixmap_t*>(xcb_get_property_value(reply.reply));
    }
    // It holds up as a wallpaper: a pixmap of this screen with the root's depth (a tile of another
    // depth cannot be drawn into the picture) and a size.
    auto holdsUp = [this](const xcb_get_geometry_reply_t* geometry) {
        return geometry && geometry->root == connection_->root() && geometry->depth == connection_->rootDepth() &&
               geometry->width > 0 && geometry->height > 0;
    };
    if (questions.checked) {
        Freed<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, *questions.checked, nullptr));
        if (published == wallpaperChecked_) {
            wallpaperHoldsUp_ = wallpaperHoldsUp_ && holdsUp(geometry.reply);
            return wallpaperHoldsUp_ ? published : xcb_pixmap_t(XCB_PIXMAP_NONE);
        }
    }
    wallpaperChecked_ = published;
    wallpaperHoldsUp_ = false;
    if (published == XCB_PIXMAP_NONE)
        return XCB_PIXMAP_NONE;
    // A new number: a window named there (ours included) would be read as a picture; only a
    // pixmap is taken.
    const auto geometryCookie = xcb_get_geometry(c, published);
    const auto windowCookie = xcb_get_window_attributes(c, published);
    Freed<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometryCookie, nullptr));
    xcb_generic_error_t* notAWindow = nullptr;
    Freed<xcb_get_window_attributes_reply_t> window(xcb_get_window_attributes_reply(c, windowCookie, &notAWindow));
    wallpaperHoldsUp_ = holdsUp(geometry.reply) && !window && notAWindow && notAWindow->error_code == XCB_WINDOW;
    std::free(notAWindow);
    return wallpaperHoldsUp_ ? published : xcb_pixmap_t(XCB_PIXMAP_NONE);
}

void DisplayCapture::paintBackground(const PixelRect& rect, const std::vector<xcb_rectangle_t>& clip,
                                     xcb_pixmap_t wallpaper)
{
    xcb_connection_t* c = connection_->get();
    const xcb_rectangle_t whole = {0, 0, std::uint16_t(rect.width), std::uint16_t(rect.height)};
    if (wallpaper != XCB_PIXMAP_NONE) {
        // Tiled from the root's origin, as the setter laid it. A graphics context of its own, freed
        // at once: one kept would keep a replaced wallpaper's memory alive in the server.
        const xcb_gcontext_t tiled = xcb_generate_id(c);
        const std::uint32_t values[] = {XCB_FILL_STYLE_TILED, wallpaper, std::uint32_t(std::int32_t(-rect.x)),
                                        std::uint32_t(std::int32_t(-rect.y)), 0};
        xcb_create_gc(c, tiled, scratch_,
                      XCB_GC_FILL_STYLE | XCB_GC_TILE | XCB_GC_TILE_STIPPLE_ORIGIN_X | XCB_GC_TILE_STIPPLE_ORIGIN_Y |
                          XCB_GC_GRAPHICS_EXPOSURES,
                      values);
        xcb_set_clip_rectangles(c, XCB_CLIP_ORDERING_UNSORTED, tiled, 0, 0, std::uint32_t(clip.size()), clip.data());
        xcb_poly_fill_rectangle(c, scratch_, tiled, 1, &whole);
        xcb_free_gc(c, tiled);
        return;
    }
    auto backdrop = tracked_.find(backdrop_);
    if (backdrop_ == XCB_WINDOW_NONE || backdrop == tracked_.end() || !backdrop->second.drawn) {
        // No background known, or the root has none: its pixmap may hold the screen as it was.
        xcb_poly_fill_rectangle(c, scratch_, copyHoles_, 1, &whole);
        return;
    }
    // Painted again where it is read, so a background changed since (xsetroot) shows.
    for (const auto& hole : clip)
        xcb_clear_area(c, 0, backdrop_, hole.x, hole.y, hole.width, hole.height);
    const xcb_pixmap_t picture = xcb_generate_id(c);
    xcb_composite_name_window_pixmap(c, backdrop_, picture);
    xcb_copy_area(c, picture, scratch_, copyHoles_, 0, 0, 0, 0, std::uint16_t(rect.width), std::uint16_t(rect.height));
    xcb_free_pixmap(c, picture);
}

bool DisplayCapture::placeBackdrop(const PixelRect& rect)
{
    xcb_connection_t* c = connection_->get();
    if (backdrop_ != XCB_WINDOW_NONE) {
        if (backdropRect_ == rect)
            return true;
        // Another rectangle: a new pixmap, untrusted until the server has painted it again.
        const std::uint32_t place[] = {std::uint32_t(rect.x), std::uint32_t(rect.y), std::uint32_t(rect.width),
                                       std::uint32_t(rect.height)};
        xcb_configure_window(c, backdrop_,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                             place);
        backdropRect_ = rect;
        if (auto found = tracked_.find(backdrop_); found != tracked_.end()) {
            found->second.width = rect.width;
            found->second.height = rect.height;
            settle(found->second);
        }
        return true;
    }
    if (backdropRefused_)
        return false;
    // Its background is the root's, tiled from the root's origin wherever it stands; the window
    // manager leaves it alone, and pointer events go through it to whatever is below.
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {XCB_BACK_PIXMAP_PARENT_RELATIVE, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, connection_->root(), std::int16_t(rect.x), std::int16_t(rect.y),
                      std::uint16_t(rect.width), std::uint16_t(rect.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, connection_->atom(kNotSharedWindowProperty), XCB_ATOM_CARDINAL,
                        32, 1, &kBackdropMark);
    if (connection_->hasXFixes()) {
        const xcb_xfixes_region_t nothing = xcb_generate_id(c);
        xcb_xfixes_create_region(c, nothing, 0, nullptr);
        xcb_xfixes_set_window_shape_region(c, window, XCB_SHAPE_SK_INPUT, 0, 0, nothing);
        xcb_xfixes_destroy_region(c, nothing);
    }
    // Manual redirection: the server never puts it on the screen, and it neither hides nor clips
    // anything there. Only one client may hold that for a window: a compositing manager that
    // redirects every window of the root refuses it to us.
    xcb_generic_error_t* error =
        xcb_request_check(c, xcb_composite_redirect_window_checked(c, window, XCB_COMPOSITE_REDIRECT_MANUAL));
    if (error) {
        std::free(error);
        xcb_destroy_window(c, window);
        backdropRefused_ = true;
        return false;
    }
    const std::uint32_t bottom = XCB_STACK_MODE_BELOW;
    xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &bottom);
    xcb_map_window(c, window);
    backdrop_ = window;
    backdropRect_ = rect;
    // Watched from after its map: the server's painting of it so far does not count, its painting
    // when asked to draw again does (none when the root has no background).
    Tracked tracked;
    tracked.width = rect.width;
    tracked.height = rect.height;
    if (connection_->hasDamage()) {
        tracked.damage = xcb_generate_id(c);
        xcb_damage_create(c, tracked.damage, window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    }
    settle(tracked);
    tracked_[window] = tracked;
    return true;
}

void DisplayCapture::stopKeepingWindowsOffScreen()
{
    if (!redirected_ && backdrop_ == XCB_WINDOW_NONE)
        return;
    xcb_connection_t* c = connection_->get();
    // The server frees a window's damage object with the window: the backdrop's goes with it.
    if (backdrop_ != XCB_WINDOW_NONE) {
        tracked_.erase(backdrop_);
        xcb_destroy_window(c, backdrop_);
        backdrop_ = XCB_WINDOW_NONE;
    }
    for (const auto& [window, tracked] : tracked_) {
        if (tracked.damage)
            xcb_damage_destroy(c, tracked.damage);
    }
    tracked_.clear();
    settlePending_ = false;
    if (redirected_)
        xcb_composite_unredirect_subwindows(c, connection_->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    redirected_ = false;
    backdropRefused_ = false;
    if (scratch_ != XCB_PIXMAP_NONE)
        xcb_free_pixmap(c, scratch_);
    scratch_ = XCB_PIXMAP_NONE;
    xcb_flush(c);
}

bool DisplayCapture::capture(const Request& request, const PixelBufferRef& buffer, std::string* failure)
{
    const PixelRect& rect = request.rect;
    if (!buffer || buffer->format() != PixelFormat::BGRA || buffer->width() != rect.width ||
        buffer->height() != rect.height) {
        *failure = "the buffer does not have the rectangle's size";
        return false;
    }
    if (rect.isEmpty()) {
        *failure = "the rectangle is empty";
        return false;
    }
    const bool leaveOut = request.leaveOutMarked && canLeaveOutWindows();
    if (!leaveOut) {
        stopKeepingWindowsOffScreen();
        return captureOnce(request, false, false, buffer, failure);
    }
    // Leaving windows out, the picture must show the windows as they were listed: a marked
    // window mapped or moved between the list and the read (a menu or tool tip shown at that
    // moment) would be in the picture without being left out. Holding the server for every
    // tick would stall every other client of the display (the desktop, its window manager) for
    // as long as the read takes, and far longer when this thread waits for a processor while
    // it holds it. So the top-level windows' changes are watched instead, only while a picture
    // is taken (between ticks nobody would read them): a picture during which any changed is
    // taken again, and only when they keep changing (a window dragged across the screen) is the
    // server held for one read.
    const bool taken = [&] {
        struct Watch {
            DisplayCapture* capture;
            explicit Watch(DisplayCapture* c) : capture(c) { capture->watchTopLevels(true); }
            ~Watch() { capture->watchTopLevels(false); }
        } watch(this);
        for (int attempt = 0; attempt < kUnheldAttempts; ++attempt) {
            if (!captureOnce(request, true, false, buffer, failure))
                return false;
            // The picture's reply came after every event the server sent before it.
            readEvents();
            if (!topLevelsChanged_)
                return true;
            ++retakenCaptures_;
        }
        ++heldCaptures_;
        return captureOnce(request, true, true, buffer, failure);
    }();
    // No left-out window over the rectangle any more: the server stops drawing windows twice.
    if (taken && !composedLast_)
        stopKeepingWindowsOffScreen();
    return taken;
}

void DisplayCapture::watchTopLevels(bool watch)
{
    // Maps, unmaps, moves, restackings, reparentings and destructions of the root's children.
    const std::uint32_t events = watch ? XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY : XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(connection_->get(), connection_->root(), XCB_CW_EVENT_MASK, &events);
    // The end of the watch goes out now, not with the next tick's first question.
    if (!watch)
        xcb_flush(connection_->get());
}

bool DisplayCapture::captureOnce(const Request& request, bool leaveOut, bool holdServer, const PixelBufferRef& buffer,
                                 std::string* failure)
{
    xcb_connection_t* c = connection_->get();
    const PixelRect& rect = request.rect;
    composedLast_ = false;
    // Changes from here on may not be in the window list.
    readEvents();
    topLevelsChanged_ = false;
    // Every question of the tick goes out at once. The root's size follows display changes (the
    // setup's figure is the one at connection time); the window list only matters when windows
    // are left out; the cursor is read by cursor() after this.
    const xcb_get_geometry_cookie_t rootCookie = xcb_get_geometry(c, connection_->root());
    // Held, the server serves nobody else from the window list to the last picture read.
    struct ServerGrab {
        xcb_connection_t* c;
        bool held;
        ~ServerGrab()
        {
            if (held) {
                xcb_ungrab_server(c);
                xcb_flush(c);
            }
        }
    } grab{c, holdServer};
    if (holdServer)
        xcb_grab_server(c);
    const xcb_query_tree_cookie_t treeCookie = leaveOut ? xcb_query_tree(c, connection_->root()) : xcb_query_tree_cookie_t{0};
    // Likely to be composed again: the wallpaper's questions ride with the window list's.
    std::optional<WallpaperQuestions> wallpaperQuestions;
    if (leaveOut && redirected_)
        wallpaperQuestions = askForWallpaper();
    if (pendingCursor_)
        xcb_discard_reply(c, pendingCursor_->sequence);
    pendingCursor_.reset();
    if (connection_->hasXFixes())
        pendingCursor_ = xcb_xfixes_get_cursor_image(c);
    Freed<xcb_get_geometry_reply_t> root(xcb_get_geometry_reply(c, rootCookie, nullptr));
    const char* refused = !root ? "the display does not answer"
                          : rect.x < 0 || rect.y < 0 || rect.x + rect.width > root->width || rect.y + rect.height > root->height
                              ? "the rectangle lies outside the root window"
                              : nullptr;
    if (refused) {
        if (leaveOut)
            xcb_discard_reply(c, treeCookie.sequence);
        discard(wallpaperQuestions);
        *failure = refused;
        return false;
    }
    if (leaveOut) {
        bool ok = false;
        const auto windows = topLevels(request, treeCookie, &ok);
        // The replies came after every event the server sent before them: drawing up to now.
        readEvents();
        if (listedForTesting_ && !holdServer)
            listedForTesting_();
        std::vector<PixelRect> holes;
        for (const auto& window : windows) {
            if (window.excluded) {
                PixelRect hole = intersect(window.frame, rect);
                if (!hole.isEmpty())
                    holes.push_back(hole);
            }
        }
        if (!holes.empty()) {
            composedLast_ = true;
            return compose(request, windows, holes, wallpaperQuestions, buffer, failure);
        }
        discard(wallpaperQuestions);
    }
    return readImage(connection_->root(), rect, buffer, failure);
}

bool DisplayCapture::track(xcb_window_t window, const PixelRect& frame)
{
    if (tracked_.count(window))
        return false;
    xcb_connection_t* c = connection_->get();
    Tracked tracked;
    tracked.width = frame.width;
    tracked.height = frame.height;
    tracked.askRedraw = true;
    if (connection_->hasDamage()) {
        // One report, when the window is first drawn into; another only once it is emptied again.
        // The server counts the window's visible part as damaged when the object is made (for a
        // compositor's first paint): settle() empties it.
        tracked.damage = xcb_generate_id(c);
        xcb_damage_create(c, tracked.damage, window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    }
    settle(tracked);
    // Unmapped, resized, reparented or destroyed: its pixmap goes or is made again.
    const std::uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &events);
    tracked_[window] = tracked;
    return true;
}

void DisplayCapture::settle(Tracked& tracked)
{
    tracked.drawn = false;
    tracked.askRedraw = true;
    if (!tracked.damage)
        return;
    tracked.settleAt =
        std::uint16_t(xcb_damage_subtract(connection_->get(), tracked.damage, XCB_NONE, XCB_NONE).sequence);
    tracked.settling = true;
    settlePending_ = true;
}

void DisplayCapture::askToRedraw(xcb_window_t window)
{
    xcb_clear_area(connection_->get(), 1, window, 0, 0, 0, 0);
}

void DisplayCapture::readEvents()
{
    xcb_connection_t* c = connection_->get();
    const std::uint8_t damageNotify = std::uint8_t(connection_->damageEventBase() + XCB_DAMAGE_NOTIFY);
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        const std::uint8_t type = event->response_type & 0x7f;
        // The backdrop's own placing changes nothing a picture shows.
        if (xcb_window_t changed = changedWindow(event); changed != XCB_WINDOW_NONE && changed != backdrop_)
            topLevelsChanged_ = true;
        // Errors (response type 0) are replies to unchecked requests on windows that went away.
        if (connection_->hasDamage() && type == damageNotify) {
            auto* notify = reinterpret_cast<xcb_damage_notify_event_t*>(event);
            auto found = tracked_.find(notify->drawable);
            if (found != tracked_.end() && found->second.damage == notify->damage &&
                !(found->second.settling && std::int16_t(std::uint16_t(notify->sequence - found->second.settleAt)) < 0))
                found->second.drawn = true;
        } else if (type == XCB_UNMAP_NOTIFY) {
            // Its pixmap goes; the next is made, from the screen, when it is shown again.
            auto* unmap = reinterpret_cast<xcb_unmap_notify_event_t*>(event);
            auto found = tracked_.find(unmap->window);
            if (found != tracked_.end() && unmap->event == unmap->window)
                found->second.drawn = false;
        } else if (type == XCB_MAP_NOTIFY) {
            auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
            auto found = tracked_.find(map->window);
            if (found != tracked_.end() && map->event == map->window)
                settle(found->second);
        } else if (type == XCB_CONFIGURE_NOTIFY) {
            auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event);
            auto found = tracked_.find(configure->window);
            const int width = configure->width + 2 * configure->border_width;
            const int height = configure->height + 2 * configure->border_width;
            if (found != tracked_.end() && configure->event == configure->window &&
                (found->second.width != width || found->second.height != height)) {
                found->second.width = width;
                found->second.height = height;
                settle(found->second); // a new pixmap, partly copied from the screen
            }
        } else if (type == XCB_REPARENT_NOTIFY) {
            auto* reparent = reinterpret_cast<xcb_reparent_notify_event_t*>(event);
            topLevelCache_.erase(reparent->window);
            auto found = tracked_.find(reparent->window);
            if (found != tracked_.end() && reparent->event == reparent->window && reparent->parent != connection_->root()) {
                // No longer a top-level window; if it comes back, it is watched anew.
                if (found->second.damage)
                    xcb_damage_destroy(c, found->second.damage);
                tracked_.erase(found);
            }
        } else if (type == XCB_DESTROY_NOTIFY) {
            // The server frees the damage object with the window.
            const xcb_window_t gone = reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window;
            tracked_.erase(gone);
            topLevelCache_.erase(gone);
        }
        std::free(event);
    }
}

std::optional<CursorImage> DisplayCapture::cursor(std::string* failure)
{
    xcb_connection_t* c = connection_->get();
    if (!connection_->hasXFixes()) {
        *failure = "the server has no XFixes extension";
        return std::nullopt;
    }
    const xcb_xfixes_get_cursor_image_cookie_t cookie = pendingCursor_ ? *pendingCursor_ : xcb_xfixes_get_cursor_image(c);
    pendingCursor_.reset();
    Freed<xcb_xfixes_get_cursor_image_reply_t> reply(xcb_xfixes_get_cursor_image_reply(c, cookie, nullptr));
    if (!reply) {
        *failure = "the server gave no cursor image";
        return std::nullopt;
    }
    const int length = xcb_xfixes_get_cursor_image_cursor_image_length(reply.reply);
    if (reply->width == 0 || reply->height == 0 || length != int(reply->width) * int(reply->height) ||
        reply->xhot > reply->width || reply->yhot > reply->height) {
        *failure = "the cursor's size does not match its data";
        return std::nullopt;
    }
    CursorImage image;
    image.x = reply->x;
    image.y = reply->y;
    image.width = reply->width;
    image.height = reply->height;
    image.hotX = reply->xhot;
    image.hotY = reply->yhot;
    image.serial = reply->cursor_serial;
    const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply.reply);
    image.pixels.assign(pixels, pixels + length);
    return image;
}

bool DisplayCapture::isDisplayAsleep()
{
    if (!connection_->hasDpms())
        return false;
    xcb_connection_t* c = connection_->get();
    Freed<xcb_dpms_info_reply_t> info(xcb_dpms_info_reply(c, xcb_dpms_info(c), nullptr));
    return info && info->state && info->power_level != XCB_DPMS_DPMS_MODE_ON;
}

} // namespace platform
