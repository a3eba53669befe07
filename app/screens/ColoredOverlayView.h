#pragma once
// The application screens' overlay panel: a coloured view that draws as its base and swallows
// presses and releases, so nothing under an overlay takes a click. The main window's connecting
// overlay and the UI kit's save-video overlay rest on it.

#include "app/ui/ColoredView.h"

class ColoredOverlayView : public ColoredView {
public:
    using ColoredView::ColoredView;
};
