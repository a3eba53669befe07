#pragma once
// The application screens' overlay panel: a coloured view that draws as its base and swallows
// presses and releases. The screens will grow it; the UI kit's save-video overlay rests on it.

#include "app/ui/ColoredView.h"

class ColoredOverlayView : public ColoredView {
public:
    using ColoredView::ColoredView;
};
