#pragma once
// The plain overlay panels laid over the preview: the picture-in-picture panel (camera, screen and
// logo buttons) and the save-video panel (two labels). Both draw as coloured views.

#include "app/ui/ColoredOverlayView.h"
#include "app/ui/ColoredView.h"
#include "app/ui/RoundedColoredButton.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>

class PIPOverlay : public ColoredView {
public:
    using ColoredView::ColoredView;
    QPointer<QAbstractButton> selectCameraButton;
    QPointer<QAbstractButton> selectScreenButton;
    QPointer<RoundedColoredButton> selectLogoButton;
};

class SaveVideoOverlayView : public ColoredOverlayView {
public:
    using ColoredOverlayView::ColoredOverlayView;
    QPointer<QLabel> mainLabel;
    QPointer<QLabel> subLabel;
};
