#pragma once
// The rounded window that the main and utility windows are made of: on every desktop, kept out of
// screen capture, movable by its background, with three size states told to its delegate:
// 0 expanded, 1 collapsed with the pointer inside, 2 collapsed with the pointer outside.
//
// The owner collapses and expands it (toggleSizeState); pointer movement only switches between the
// two collapsed states, so the delegate can open a collapsed window while the pointer is over it
// and fold it again when the pointer leaves. "hovered" is key-value observable through the
// window's property adapter (platform::QtPropertyAdapter::forObject(window), key "hovered").
//
// Threads: the main thread.

#include "platform/foundation/object.h"

#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <memory>

class CollapsibleWindow;

// The size states; the numbers are what the delegate and sizeState() give.
enum class WindowSizeState : std::uint64_t { Expanded = 0, CollapsedPointerInside = 1, CollapsedPointerOutside = 2 };

class CollapsibleWindowDelegate {
public:
    virtual ~CollapsibleWindowDelegate() = default;
    virtual void collapsibleWindowDidChangedSizeState(CollapsibleWindow& window, std::uint64_t sizeState) = 0;
};

class CollapsibleWindow : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool hovered READ hovered WRITE setHovered NOTIFY hoveredChanged)
public:
    static constexpr double kContentCornerRadius = 4.0;

    explicit CollapsibleWindow(QWidget* parent = nullptr);

    std::uint64_t sizeState() const { return std::uint64_t(sizeState_); }
    WindowSizeState windowSizeState() const { return sizeState_; }
    // Stores the state (0 when not collapsible); the delegate is told states 0, 1 and 2.
    void setSizeState(std::uint64_t state);
    void setSizeState(WindowSizeState state) { setSizeState(std::uint64_t(state)); }
    void toggleSizeState();
    bool collapsible() const { return collapsible_; }
    void setCollapsible(bool collapsible);
    bool hovered() const { return hovered_; }
    void setHovered(bool hovered);
    bool resizing() const { return resizing_; }
    void setResizing(bool resizing) { resizing_ = resizing; }

    // Held weakly; the delegate object must also be a CollapsibleWindowDelegate.
    void setCollapsibleWindowDelegate(const std::shared_ptr<platform::Object>& delegate) { delegate_ = delegate; }

    // The view fills the window with rounded corners (radius 4).
    void setContentView(QWidget* view);
    QWidget* contentView() const { return contentView_; }

    void mouseEntered();
    void mouseExited();

Q_SIGNALS:
    void hoveredChanged();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    WindowSizeState sizeState_ = WindowSizeState::Expanded;
    bool collapsible_ = true;
    bool hovered_ = false;
    bool resizing_ = false;
    std::weak_ptr<platform::Object> delegate_;
    QPointer<QWidget> contentView_;
    QPoint dragOffset_;
};
