#pragma once
// A widget's alpha, as the screens fade views in and out: an opacity effect on the widget while its
// alpha is below 1 (a whole view has none: Qt draws nothing of an effect's view inside another
// effect's, so effects must not stay on views that are shown whole), and the alpha it is heading
// for kept as a property, so that what a view will show reads at once, whatever the animation's
// progress.
//
// Threads: the main thread.

class QWidget;

namespace kit {

// The alpha the view is heading for (1 for a view never faded, 0 for none).
double alphaOf(const QWidget* view);
// Animates the view's alpha from where it stands to `to`; a view gone meanwhile ends it.
void fadeTo(QWidget* view, double to, double seconds = 0.25);
// Sets the alpha at once, ending a fade under way.
void setAlphaNow(QWidget* view, double alpha);

} // namespace kit
