#pragma once
// The overlay panel: a coloured view that draws as its base and swallows presses and releases, so
// nothing under an overlay takes a click. The kit's save-video overlay and the main window's
// connecting overlay rest on it.

#include "app/ui/ColoredView.h"

class ColoredOverlayView : public ColoredView {
public:
    using ColoredView::ColoredView;
};
