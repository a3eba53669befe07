#pragma once
// Small drawn buttons and the coloured menu item view.
//
// IconButton shows its image, or its hover image while hovered, selected (state on) or disabled;
// without a hover image it makes one itself, a white silhouette of the image. Alpha 0.8 while
// pressed, 0.1 while disabled. What a press changes besides is its highlight mask: with
// HighlightsByContents the pressed button shows its hover image even where the pointer has left
// it (the press is still the button's until the release); with no mask at all a press shows
// nothing. A click does not take the keyboard (Tab does).
//
// TextButton is drawn as its title alone, in one colour, with a pointing-hand cursor.
//
// ColoredMenuItemView draws a menu item's title and background in its own colours and performs
// the item when the mouse is released over it.
//
// Threads: the main thread.

#include <QAbstractButton>
#include <QAction>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <optional>
#include <string>

class IconButton : public QAbstractButton {
public:
    explicit IconButton(QWidget* parent = nullptr);

    const QImage& image() const { return image_; }
    // Regenerates the silhouette when no hover image is set.
    void setImage(const QImage& image);
    const QImage& hoverImage() const { return hoverImage_; }
    void setHoverImage(const QImage& image) { hoverImage_ = image; update(); }
    const QImage& generatedHoverImage() const { return generatedHoverImage_; }
    void generateHoverImage();

    bool hover() const { return hover_; }
    bool selected() const { return selected_; }
    bool highlight() const { return highlight_; }
    int state() const { return state_; }
    // 1 on, 0 off, -1 mixed; selected exactly when on.
    void setState(int state);

    // What a press highlights (a mask of these; the default dims the button alone).
    enum Highlight : unsigned { HighlightsByNothing = 0, HighlightsByContents = 1, HighlightsByDimming = 4 };
    unsigned highlightsBy() const { return highlightsBy_; }
    void setHighlightsBy(unsigned mask);

    // What the next drawing uses.
    const QImage& imageToDraw() const;
    double alphaToDraw() const;

    // Brings hover in line with where the pointer is now.
    void updateTrackingAreas();

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool event(QEvent* event) override;

private:
    QImage image_;
    QImage hoverImage_;
    QImage generatedHoverImage_;
    bool hover_ = false;
    bool selected_ = false;
    bool highlight_ = false;
    int state_ = 0;
    unsigned highlightsBy_ = HighlightsByDimming;
};

class TextButton : public QAbstractButton {
public:
    explicit TextButton(QWidget* parent = nullptr);

    const std::string& fontName() const { return fontName_; }
    void setFontName(std::string name) { fontName_ = std::move(name); }
    std::optional<QColor> color;
    std::optional<QColor> hoverColor;
    // Font: the family of fontName at 13, else the system font at 13; colours black where unset.
    void awakeFromNib();
    QFont titleFont() const { return font_; }
    // Where the title is drawn: its own size, at x 0 and y = height - 17.
    QRectF titleRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string fontName_;
    QFont font_;
};

class ColoredMenuItem : public QAction {
public:
    using QAction::QAction;
};

class ColoredMenuItemView : public QWidget {
public:
    explicit ColoredMenuItemView(QWidget* parent = nullptr);

    QFont font;
    QColor backgroundColor, backgroundHighlightedColor;
    QColor color, highlightedColor, disabledColor;
    QPointer<QAction> menuItem;
    // The item is highlighted when its menu's active item is it.
    bool isHighlighted() const;
    // The fill and title colours of the item's current state.
    std::pair<QColor, QColor> colours() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};
