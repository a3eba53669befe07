#pragma once
// A row of segments, one of which is selected, each with its own label, image and enabled state;
// clicking an enabled segment selects it and sends the control's action. The command binding
// works on this class; the UI kit's drawn SegmentedControl derives from it, so commands bind to
// either.
//
// Threads: the main thread (a widget).

#include <QIcon>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class QButtonGroup;
class QHBoxLayout;
class QToolButton;

class ODSegmentedControl : public QWidget {
public:
    explicit ODSegmentedControl(int segmentCount = 0, QWidget* parent = nullptr);

    int segmentCount() const { return static_cast<int>(segments_.size()); }
    // Adds or removes segments at the end.
    void setSegmentCount(int count);

    QString label(int segment) const;
    void setLabel(const QString& label, int segment);
    QIcon image(int segment) const;
    void setImage(const QIcon& image, int segment);
    bool isEnabled(int segment) const;
    void setEnabled(bool enabled, int segment);

    // -1 when none is selected.
    int selectedSegment() const { return selected_; }
    void setSelectedSegment(int segment);

    // What a click on an enabled segment sends, after selecting it.
    void setAction(std::function<void()> action) { action_ = std::move(action); }
    // Clicks the segment as a person would (nothing when it is disabled).
    void performClick(int segment);

    QToolButton* button(int segment) const;

private:
    std::vector<QToolButton*> segments_;
    QHBoxLayout* layout_;
    int selected_ = -1;
    std::function<void()> action_;
};
