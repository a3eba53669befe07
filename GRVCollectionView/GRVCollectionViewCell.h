#pragma once
// The views a collection view recycles: GRVCollectionViewCell (the base of every item view, with a
// background view that paints a colour and an image, and a cross-fade on selection),
// GRVCollectionViewCellBackgroundView, and GRVCollectionViewReusableView (headers and footers).
// Cells turn mouse events into the collection view's cell callbacks; their click counts come from
// platform::ClickCounter.

#include "GRVCollectionView/GRVIndexPath.h"
#include "platform/appkit/click_counter.h"

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>

class GRVCollectionView;

class GRVCollectionViewCellBackgroundView : public QWidget {
    Q_OBJECT
public:
    explicit GRVCollectionViewCellBackgroundView(QWidget* parent = nullptr);
    QColor color() const { return color_; }
    void setColor(const QColor& color);
    QImage image() const { return image_; }
    void setImage(const QImage& image);
    GRVCollectionView* collectionView() const { return collectionView_; }
    void setCollectionView(GRVCollectionView* view) { collectionView_ = view; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor color_;
    QImage image_;
    QPointer<GRVCollectionView> collectionView_;
};

class GRVCollectionViewCell : public QWidget {
    Q_OBJECT
public:
    explicit GRVCollectionViewCell(QWidget* parent = nullptr);
    ~GRVCollectionViewCell() override;

    bool isSelected() const { return selected_; }
    virtual void setSelected(bool selected) { selected_ = selected; }
    // Animated, a change of state cross-fades the old look into the new over crossfadeDuration.
    void setSelected(bool selected, bool animated);
    bool isHovered() const { return hovered_; }
    virtual void setHovered(bool hovered) { hovered_ = hovered; }

    QWidget* contentView();
    void setContentView(QWidget* view);

    GRVCollectionView* collectionView() const { return collectionView_; }
    void setCollectionView(GRVCollectionView* view);
    double crossfadeDuration() const { return crossfadeDuration_; }
    void setCrossfadeDuration(double seconds) { crossfadeDuration_ = seconds; }
    QString reuseIdentifier() const { return reuseIdentifier_; }
    void setReuseIdentifier(const QString& identifier) { reuseIdentifier_ = identifier; }
    GRVOptionalIndexPath indexPath() const { return indexPath_; }
    void setIndexPath(GRVOptionalIndexPath path) { indexPath_ = path; }
    QVariant objectValue() const { return objectValue_; }
    virtual void setObjectValue(const QVariant& value) { objectValue_ = value; }

    GRVCollectionViewCellBackgroundView* backgroundView() const { return backgroundView_; }
    QColor backgroundColor() const { return backgroundView_->color(); }
    void setBackgroundColor(const QColor& color) { backgroundView_->setColor(color); }
    QImage backgroundImage() const { return backgroundView_->image(); }
    void setBackgroundImage(const QImage& image) { backgroundView_->setImage(image); }

    // Ends a running cross-fade. Subclasses extend it.
    virtual void prepareForReuse();
    // Around every frame change made by the collection view; subclasses call these first.
    virtual void willLayoutWithFrame(const QRectF& frame);
    virtual void didLayoutWithFrame(const QRectF& frame);
    bool isCrossfading() const { return fade_ != nullptr; }
    QString description() const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void configureContentView(QWidget* view);
    void endCrossfade();

    bool selected_ = false;
    bool hovered_ = false;
    QWidget* contentView_ = nullptr;
    QPointer<GRVCollectionView> collectionView_;
    double crossfadeDuration_ = 0.25;
    QString reuseIdentifier_;
    GRVOptionalIndexPath indexPath_;
    QVariant objectValue_;
    GRVCollectionViewCellBackgroundView* backgroundView_ = nullptr;
    QWidget* fade_ = nullptr;
    platform::ClickCounter clicks_;
};

class GRVCollectionViewReusableView : public QWidget {
    Q_OBJECT
public:
    explicit GRVCollectionViewReusableView(QWidget* parent = nullptr) : QWidget(parent) {}
    QString reuseIdentifier() const { return reuseIdentifier_; }
    void setReuseIdentifier(const QString& identifier) { reuseIdentifier_ = identifier; }
    QString kind() const { return kind_; }
    void setKind(const QString& kind) { kind_ = kind; }

private:
    QString reuseIdentifier_;
    QString kind_;
};
