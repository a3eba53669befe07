/*
 * A row of checkable tool buttons, one per segment, in a horizontal layout with no margins and no
 * gaps. Clicks go through performClick, which selects only the clicked segment and then runs the
 * action. selected_ is -1 when nothing is selected.
 */
#include "HVFramework/Ordano/Classes/Extensions/Cocoa/ODSegmentedControl.h"

#include <QHBoxLayout>
#include <QToolButton>

ODSegmentedControl::ODSegmentedControl(int segmentCount, QWidget* parent) : QWidget(parent), layout_(new QHBoxLayout(this))
{
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    setSegmentCount(segmentCount);
}

void ODSegmentedControl::setSegmentCount(int count)
{
    // Buttons are removed and added only at the end, so the index each click handler captured
    // stays its button's position.
    count = std::max(count, 0);
    while (segmentCount() > count) {
        delete segments_.back();
        segments_.pop_back();
    }
    while (segmentCount() < count) {
        auto* button = new QToolButton(this);
        button->setCheckable(true);
        button->setAutoRaise(false);
        const int index = segmentCount();
        QObject::connect(button, &QToolButton::clicked, this, [this, index] { performClick(index); });
        layout_->addWidget(button);
        segments_.push_back(button);
    }
    // A selection that no longer exists is cleared.
    if (selected_ >= count)
        setSelectedSegment(-1);
}

QToolButton* ODSegmentedControl::button(int segment) const
{
    return segment >= 0 && segment < segmentCount() ? segments_[static_cast<std::size_t>(segment)] : nullptr;
}

QString ODSegmentedControl::label(int segment) const { return button(segment) ? button(segment)->text() : QString(); }

void ODSegmentedControl::setLabel(const QString& label, int segment)
{
    if (auto* b = button(segment))
        b->setText(label);
}

QIcon ODSegmentedControl::image(int segment) const { return button(segment) ? button(segment)->icon() : QIcon(); }

void ODSegmentedControl::setImage(const QIcon& image, int segment)
{
    if (auto* b = button(segment))
        b->setIcon(image);
}

// An out-of-range segment reads as disabled.
bool ODSegmentedControl::isEnabled(int segment) const { return button(segment) && button(segment)->isEnabled(); }

void ODSegmentedControl::setEnabled(bool enabled, int segment)
{
    if (auto* b = button(segment))
        b->setEnabled(enabled);
}

void ODSegmentedControl::setSelectedSegment(int segment)
{
    // Every button is re-checked, because a checkable button toggles itself on click. An invalid
    // segment unchecks all of them.
    selected_ = button(segment) ? segment : -1;
    for (int i = 0; i < segmentCount(); ++i)
        segments_[static_cast<std::size_t>(i)]->setChecked(i == selected_);
}

void ODSegmentedControl::performClick(int segment)
{
    // Out-of-range and disabled segments neither change the selection nor run the action.
    if (!button(segment) || !button(segment)->isEnabled())
        return;
    setSelectedSegment(segment);
    if (action_)
        action_();
}
