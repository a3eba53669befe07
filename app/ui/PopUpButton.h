#pragma once
// The flat pop-up button: a dark rounded field with the selected item's title and an arrow at the
// right that lights up while the pointer is over the (enabled) button. The drawing is the cell's.
// Its list is drawn in the program's own dark look (givePopupTheProgramsLook), not the desktop
// style's light one.
//
// Threads: the main thread.

#include <QComboBox>
#include <QFont>
#include <QImage>
#include <QRectF>

#include <memory>

class PopUpButton;
class QWidget;

// The program's look for what pops up over its dark windows (menus, a pop-up button's list): the
// window's dark blue ground, light text, the filled buttons' blue under the highlighted item and
// grey for items that cannot be chosen, every text at 4.5:1 or more against its ground.
void givePopupTheProgramsLook(QWidget* popup);

class PopUpButtonCell {
public:
    // A disabled button's title, over its field at half opacity: 3:1 or more.
    static constexpr double kDisabledTitleOpacity = 0.8;

    PopUpButtonCell();

    QImage normallImage;
    QImage hoverImage;

    // Draws the button into the frame (the control's flipped, y-down system).
    void drawWithFrame(QPainter& painter, const QRectF& frame, PopUpButton& controlView) const;
    // Where the selected item's title is drawn in a button of those bounds (left of the arrow),
    // and in which font. A longer title is cut at the rectangle's right edge.
    static QRectF titleRect(const QRectF& bounds);
    static QFont titleFont();
};

class PopUpButton : public QComboBox {
public:
    explicit PopUpButton(QWidget* parent = nullptr);
    ~PopUpButton() override;

    bool hovered() const { return hovered_; }
    PopUpButtonCell& cell() { return *cell_; }
    // The opacity the button is drawn with: 1.0 enabled, 0.5 disabled, the title then at
    // kDisabledTitleOpacity (the title of a disabled button is still read).
    double layerOpacity() const { return layerOpacity_; }
    void setLayerOpacity(double opacity) { layerOpacity_ = opacity; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    // The wheel over the closed button chooses nothing (Qt's combo box steps its choice at each
    // notch): it goes on to what lies beneath, which scrolls as the user scrolling past expects.
    // A click opens the list, and a choice in it chooses.
    void wheelEvent(QWheelEvent* event) override;

private:
    std::unique_ptr<PopUpButtonCell> cell_;
    bool hovered_ = false;
    double layerOpacity_ = 1.0;
};
