#pragma once
// The plain views of the main window's preview area and title bar.
//
// PreviewView tells whether the pointer is over it through its observable "hovered" (key-value
// observable through its property adapter); it re-reads the pointer's position when it is shown,
// moved or resized. PreviewRefactView hosts a still picture, an optional camera preview above it
// and a darkening mask while hovered. PreviewOverlay and TopBarView are coloured bars; a double
// click (click count exactly 2) on the top bar sends its action to its target.
//
// Threads: the main thread.

#include "app/ui/ColoredView.h"
#include "app/ui/TargetAction.h"
#include "platform/appkit/click_counter.h"

#include <QAbstractButton>
#include <QImage>
#include <QPointer>
#include <QWidget>

class PreviewView : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool hovered READ hovered WRITE setHovered NOTIFY hoveredChanged)
public:
    explicit PreviewView(QWidget* parent = nullptr);

    bool hovered() const { return hovered_; }
    void setHovered(bool hovered);
    // Declared for the screens; the view does not use it.
    QPointer<QWidget> maskView;

    // Brings hovered in line with where the pointer is now.
    void updateTrackingAreas();

Q_SIGNALS:
    void hoveredChanged();

protected:
    bool event(QEvent* event) override;

private:
    bool hovered_ = false;
};

class PreviewRefactView : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool hovered READ hovered NOTIFY hoveredChanged)
public:
    explicit PreviewRefactView(QWidget* parent = nullptr);

    bool hovered() const { return hovered_; }
    QWidget* maskView() const { return maskView_; }
    double maskAlpha() const;
    QWidget* videoPreviewLayer() const { return videoPreviewLayer_; }
    // Replaces the camera preview (null: only removes the current one); it fills the view, above
    // the still picture.
    void setVideoPreviewLayer(QWidget* layer);
    // The still picture, shown on black (none: black).
    void setImage(const QImage& image);
    unsigned state = 0;

    void mouseEntered();
    void mouseExited();

Q_SIGNALS:
    void hoveredChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool hovered_ = false;
    QImage screenshot_;
    QPointer<QWidget> maskView_;
    QPointer<QWidget> videoPreviewLayer_;
};

class PreviewOverlay : public ColoredView {
public:
    using ColoredView::ColoredView;
    QPointer<QAbstractButton> selectSourceButton;
};

class TopBarView : public ColoredView {
public:
    using ColoredView::ColoredView;
    TargetAction& targetAction() { return targetAction_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    TargetAction targetAction_;
    platform::ClickCounter clicks_;
};
