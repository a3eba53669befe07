#include "app/ui/ViewAlpha.h"

#include "platform/appkit/animation_clock.h"

#include <QGraphicsOpacityEffect>
#include <QPointer>
#include <QVariant>
#include <QWidget>

namespace kit {
namespace {

constexpr const char* kAlphaProperty = "tessarineAlpha";
constexpr const char* kAlphaAnimation = "alphaValue";

void setOpacity(QWidget* view, double alpha)
{
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(view->graphicsEffect());
    // Whole, the view carries no effect: Qt draws nothing of an effect's view inside another
    // effect's (its painter finds the device taken), so a view faded in within a view that had
    // been faded in stayed unseen (the windows tab's thank-you).
    if (alpha >= 1.0) {
        if (effect)
            view->setGraphicsEffect(nullptr);
        return;
    }
    if (!effect) {
        effect = new QGraphicsOpacityEffect(view);
        view->setGraphicsEffect(effect);
    }
    effect->setOpacity(alpha);
}

} // namespace

double alphaOf(const QWidget* view)
{
    if (!view)
        return 0.0;
    const QVariant alpha = view->property(kAlphaProperty);
    return alpha.isValid() ? alpha.toDouble() : 1.0;
}

void fadeTo(QWidget* view, double to, double seconds)
{
    if (!view)
        return;
    view->setProperty(kAlphaProperty, to);
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(view->graphicsEffect());
    const double from = effect ? effect->opacity() : 1.0;
    QPointer<QWidget> guarded(view);
    platform::animate(view, kAlphaAnimation, seconds, [guarded, from, to](double t) {
        if (guarded)
            setOpacity(guarded, from + (to - from) * t);
    });
}

void setAlphaNow(QWidget* view, double alpha)
{
    if (!view)
        return;
    platform::stopAnimation(view, kAlphaAnimation);
    view->setProperty(kAlphaProperty, alpha);
    setOpacity(view, alpha);
}

} // namespace kit
