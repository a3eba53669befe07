#pragma once
// The system's main push button, drawn as a pill: background colour, optional outline 2 points
// wide inside the pill, the image centred at an adjustable opacity, the title in its own font and
// colour (its alpha replaced by titleOpacity). Hover colours apply while the pointer is over the
// enabled button; a disabled button is drawn at disabledAlpha (0 stands for 0.5), or, where a
// disabled look is given (disabledBackgroundColor and disabledColor), in those colours at full
// opacity: a dimmed coloured pill on a dark bar reads as a duller colour, not as disabled.
//
// Two accessory layouts reserve the right-hand end of the pill: clearable (the "icon-clear-file"
// image; a press in the right-most 20 points runs clearCommand, any other press is ignored) and
// expandable (a chevron). Otherwise only a press whose click count is 1 is handled, so a double
// or triple click runs the action once. A disabled button ignores every press.
//
// Defaults are filled every time the button enters a window (viewDidMoveToWindow): titleOpacity
// 1, iconOpacity 0, font "Open Sans Bold" 11, colour black, and the hover background and outline
// from the plain ones where unset. The hover title colour, unless one is set, is the title colour
// as it is when drawn: a colour given after the button entered its window (a theme, a screen's own)
// holds while hovered too.
//
// The label stays readable in every state: the themes' colours keep white titles at 4.5:1 or more
// against their pills, and a disabled button dims its pill and outline to disabledAlpha but its
// title only to kDisabledTitleOpacity.
//
//     auto* button = new RoundedColoredButton(parent);
//     button->setTheme(RoundedColoredButton::ThemeFilled);
//     OD::setCommand(*button, command);            // title, icon, enabled state and click
//
// Threads: the main thread.

#include "app/ui/CachedLook.h"

#include "HVFramework/Ordano/ICommand.h"
#include "platform/appkit/click_counter.h"

#include <QAbstractButton>
#include <QColor>
#include <QEasingCurve>
#include <QFont>
#include <QString>

#include <optional>
#include <string>

class RoundedColoredButton : public QAbstractButton {
public:
    enum Theme : unsigned { ThemeFilled = 0, ThemeOutlined = 1 };

    explicit RoundedColoredButton(QWidget* parent = nullptr);
    RoundedColoredButton(const QRect& frame, QWidget* parent);

    void setTheme(unsigned theme);

    std::optional<QFont> font() const { return font_; }
    void setFont(std::optional<QFont> font) { font_ = std::move(font); }
    const std::string& fontName() const { return fontName_; }
    // The family chosen when the button is set up (awakeFromNib: used once, at 11 points).
    void setFontName(std::string name) { fontName_ = std::move(name); }
    void awakeFromNib();

    std::optional<QColor> color() const { return color_; }
    void setColor(std::optional<QColor> c) { color_ = std::move(c); }
    static constexpr double kDisabledTitleOpacity = 0.8;

    std::optional<QColor> hoverColor() const { return hoverColor_ ? hoverColor_ : color_; }
    void setHoverColor(std::optional<QColor> c) { hoverColor_ = std::move(c); }
    std::optional<QColor> outlineColor() const { return outlineColor_; }
    void setOutlineColor(std::optional<QColor> c) { outlineColor_ = std::move(c); }
    std::optional<QColor> hoverOutlineColor() const { return hoverOutlineColor_; }
    void setHoverOutlineColor(std::optional<QColor> c) { hoverOutlineColor_ = std::move(c); }
    std::optional<QColor> backgroundColor() const { return backgroundColor_; }
    // Requests a redraw.
    void setBackgroundColor(std::optional<QColor> c);
    std::optional<QColor> hoverBackgroundColor() const { return hoverBackgroundColor_; }
    void setHoverBackgroundColor(std::optional<QColor> c) { hoverBackgroundColor_ = std::move(c); }

    bool isExpandable() const { return expandable_; }
    void setExpandable(bool on) { expandable_ = on; }
    bool isClearable() const { return clearable_; }
    void setClearable(bool on) { clearable_ = on; }
    double disabledAlpha() const { return disabledAlpha_; }
    void setDisabledAlpha(double alpha) { disabledAlpha_ = alpha; }
    // The disabled look: the pill's fill and the title's colour while disabled (requests a redraw).
    std::optional<QColor> disabledBackgroundColor() const { return disabledBackgroundColor_; }
    std::optional<QColor> disabledColor() const { return disabledColor_; }
    void setDisabledLook(std::optional<QColor> background, std::optional<QColor> title);

    // Both request a redraw.
    double titleOpacity() const { return titleOpacity_; }
    void setTitleOpacity(double opacity);
    double iconOpacity() const { return iconOpacity_; }
    void setIconOpacity(double opacity);
    // Animated changes of the two opacities (the view's alpha animation: 0.25 s by default).
    void animateTitleOpacity(double to, double seconds = 0.25, QEasingCurve easing = QEasingCurve::InOutQuad);
    void animateIconOpacity(double to, double seconds = 0.25, QEasingCurve easing = QEasingCurve::InOutQuad);

    ICommandRef clearCommand() const { return clearCommand_; }
    void setClearCommand(ICommandRef command) { clearCommand_ = std::move(command); }

    bool hover() const { return hover_; }
    // The opacity the whole button was last drawn with.
    double layerOpacity() const { return layerOpacity_; }
    // How often the look was drawn anew rather than reused (paints reuse it while nothing it
    // shows has changed).
    int lookDrawings() const { return look_.drawings(); }

    // What drawing uses, exposed for the screens' layout: the title's size with the title
    // attributes, and the title's rectangle for the current layout.
    QSizeF titleSize() const;
    QRectF titleRect() const;
    // The title as it is drawn: whole when it fits its rectangle; otherwise (a clearable or
    // expandable pill narrower than its title) cut at a character and ended with "…", or nothing
    // when not even one character and the ellipsis fit. Never a title cut off at the pill's edge.
    QString shownTitle() const;
    // The font the title is drawn in.
    QFont titleFont() const;

    QSize sizeHint() const override; // intrinsicContentSize
    void viewDidMoveToWindow();

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    QColor titleColourOfState() const;
    bool showsDisabledLook() const;
    // The title's size and descent, measured again only when the font or the text differs from
    // the last measure: a button over the live preview is drawn with every picture, and laying
    // the text out is most of its drawing.
    struct TitleMetrics {
        QFont font;
        QString text;
        QSizeF size;
        double descent = 0.0;
    };
    const TitleMetrics& titleMetrics() const;
    QString lookKey() const;
    void drawLook(QPainter& painter) const;

    std::optional<QFont> font_;
    std::string fontName_;
    std::optional<QColor> color_, hoverColor_, outlineColor_, hoverOutlineColor_, backgroundColor_, hoverBackgroundColor_;
    bool expandable_ = false;
    bool clearable_ = false;
    double disabledAlpha_ = 0.0;
    std::optional<QColor> disabledBackgroundColor_, disabledColor_;
    double titleOpacity_ = 1.0;
    double iconOpacity_ = 0.0;
    ICommandRef clearCommand_;
    bool hover_ = false;
    double layerOpacity_ = 1.0;
    platform::ClickCounter clicks_;
    mutable std::optional<TitleMetrics> titleMetrics_;
    CachedLook look_;
};
