#pragma once
// A clickable caption with an expand icon: the camera's name in "Open Sans Bold" 11, lit white
// while the pointer is over it (with the icon's hover), "dae1e6" otherwise. A release of the mouse
// over it sends the action with the view, on the next main-loop turn. The icon can be hidden, and
// the label then takes its room.
//
//     auto* caption = new CameraSelectorView(parent);
//     caption->setLabelText("Front camera");
//     caption->setAction([](CameraSelectorView& view) { ... });
//
// Threads: the main thread.

#include <QColor>
#include <QWidget>

#include <functional>

class IconButton;
class QLabel;

class CameraSelectorView : public QWidget {
public:
    static constexpr int kExpandImageWidth = 36;

    explicit CameraSelectorView(QWidget* parent = nullptr);

    QLabel* label() const { return label_; }
    IconButton* expandImage() const { return expandImage_; }
    void setLabelText(const QString& text);
    void expandImageVisibility(bool visible);
    // The target and action in one: null sends nothing.
    void setAction(std::function<void(CameraSelectorView&)> action) { action_ = std::move(action); }
    QColor labelColor() const;

protected:
    void enterEvent(QEnterEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void hover(bool inside);
    void layOut();

    QLabel* label_ = nullptr;
    IconButton* expandImage_ = nullptr;
    int expandImageWidth_ = kExpandImageWidth;
    int labelTrailing_ = -3;
    std::function<void(CameraSelectorView&)> action_;
};
