// Renders the application's screens in their named states to PNG files, offscreen, for review:
//
//     app-screenshots [output folder] [family ...]      (default: <build>/screenshots, every family)
//
// One file per state, "<screen>-<state>.png", at one pixel per point. Nothing here is checked: the
// screen tests do that. Screens over the real models use what the machine has (DISPLAY for the
// display source, the sound server's microphones); without them their lists are empty.

#include "tools/app-screenshots/app_screenshots.h"

#include "app/ui/NSColorHex.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QWidget>

#include <cstdio>
#include <map>
#include <string>

namespace {

QString outputDir;
int written = 0;

std::map<std::string, app_screenshots::Family>& families()
{
    static std::map<std::string, app_screenshots::Family> table;
    return table;
}

} // namespace

namespace app_screenshots {

bool registerFamily(const char* name, Family family)
{
    families()[name] = family;
    return true;
}

void shoot(QWidget& widget, const QString& name)
{
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(colorWithHexColorString("212e3b"));
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    const QString path = QDir(outputDir).filePath(name + QStringLiteral(".png"));
    if (image.save(path)) {
        std::printf("%s\n", qPrintable(path));
        ++written;
    } else {
        std::fprintf(stderr, "app-screenshots: cannot write %s\n", qPrintable(path));
    }
}

} // namespace app_screenshots

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    outputDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(APP_SCREENSHOTS_DIR);
    QDir().mkpath(outputDir);
    for (const auto& [name, family] : families()) {
        bool wanted = argc <= 2;
        for (int i = 2; i < argc; ++i)
            wanted = wanted || name == argv[i];
        if (wanted)
            family();
    }
    return written > 0 ? 0 : 1;
}
