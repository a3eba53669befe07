#pragma once
// Writes one screenshot for the screenshot tools: the widget drawn over the panel colour at one
// pixel per point, saved as "<name>.png" in the folder; its path printed on standard output, or
// the failure on standard error under the tool's name.

#include "app/ui/NSColorHex.h"

#include <QDir>
#include <QImage>
#include <QWidget>

#include <cstdio>

inline bool writeScreenshot(QWidget& widget, const QString& folder, const QString& name, const char* tool)
{
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(colorWithHexColorString("212e3b"));
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
    if (!image.save(path)) {
        std::fprintf(stderr, "%s: cannot write %s\n", tool, qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}
